// Shared fuzz helpers, and the sanitizer defaults of every fuzz binary: an
// undefined-behaviour report stops the run, so libFuzzer keeps the input.
#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

namespace ostra::fuzz {

uint8_t FuzzInput::Byte() { return pos_ < data_.size() ? static_cast<uint8_t>(data_[pos_++]) : 0; }

uint16_t FuzzInput::Uint16() {
  uint16_t hi = Byte();
  return static_cast<uint16_t>((hi << 8) | Byte());
}

std::string FuzzInput::Take(size_t n) {
  if (pos_ >= data_.size()) return "";
  std::string out(data_.substr(pos_, n));
  pos_ += out.size();
  return out;
}

std::string FuzzInput::Rest() { return Take(data_.size()); }

std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == sep) {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  return out;
}

std::string EncodeFrame(uint8_t b0, std::string_view payload, uint32_t mask_key) {
  std::string out(1, static_cast<char>(b0));
  const uint8_t mask_bit = mask_key ? 0x80 : 0;
  const uint64_t n = payload.size();
  if (n <= 125) {
    out += static_cast<char>(mask_bit | n);
  } else if (n < 65536) {
    out += static_cast<char>(mask_bit | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(mask_bit | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  std::string body(payload);
  if (mask_key) {
    const uint8_t key[4] = {static_cast<uint8_t>(mask_key >> 24), static_cast<uint8_t>(mask_key >> 16),
                            static_cast<uint8_t>(mask_key >> 8), static_cast<uint8_t>(mask_key)};
    out.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(body[i] ^ key[i % 4]);
  }
  return out + body;
}

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

}  // namespace ostra::fuzz

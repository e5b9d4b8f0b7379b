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

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

}  // namespace ostra::fuzz

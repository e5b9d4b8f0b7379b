// Base64, hex and the OpenSSL digest calls behind encoding.h.
#include "brokerapiclient/encoding.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>
#include <cstdlib>

#include "internal/base/format.h"

namespace ostra::brokerapiclient {
namespace {

// The two alphabets differ only in their last two characters, so one encoder serves both forms.
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs each 3 input bytes into a 24-bit value and emits four 6-bit indices into alphabet; a
// trailing 1 or 2 bytes give 2 or 3 characters, plus "=" padding to a multiple of four when pad is
// set.
std::string encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  // This is the size of the padded form, so it also covers the unpadded one: 5 bytes give
  // (5+2)/3*4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // rest is 0, 1 or 2; with 1 byte, v holds it in the top 8 bits, so two characters carry its 8
  // bits plus 4 zero bits.
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint8_t(data[i]) << 16;
    if (rest == 2) v |= uint8_t(data[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) { return encode(data, kStdAlphabet, true); }

std::string Base64URLEncode(std::string_view data) { return encode(data, kURLAlphabet, false); }

Result<std::string> Base64URLDecode(std::string_view text) {
  // Maps each character to its 6-bit value; -1 marks characters outside the URL alphabet, "="
  // padding among them.
  std::array<int, 256> value;
  value.fill(-1);
  for (int i = 0; i < 64; i++) value[uint8_t(kURLAlphabet[i])] = i;
  // A single leftover character cannot encode a byte.
  if (text.size() % 4 == 1) return Errorf("illegal base64 data at input byte %d", text.size() - 1);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  // acc gathers 6 bits per character and bits counts those not yet emitted, so a byte comes out
  // whenever 8 or more are pending. Example: "QQ" gives 12 bits, one byte 'A', and 4 leftover zero
  // bits.
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); i++) {
    int v = value[uint8_t(text[i])];
    if (v < 0) return Errorf("illegal base64 data at input byte %d", i);
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xff);
    }
  }
  // Unused low bits of the last character must be zero (canonical form).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return Errorf("illegal base64 data at input byte %d", text.size() - 1);
  }
  return out;
}

// Each byte becomes its high then its low nibble, so 0xAB gives "ab" and the output is twice the
// input length.
std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string Sha512(std::string_view data) {
  std::string out(SHA512_DIGEST_LENGTH, '\0');
  SHA512(reinterpret_cast<const unsigned char*>(data.data()), data.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string HmacSha512(std::string_view key, std::string_view data) {
  // Sized for the largest digest OpenSSL can produce, then trimmed to the length HMAC reports (64
  // for SHA-512).
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  // An empty key is valid for HMAC; OpenSSL wants a non-null pointer for it.
  static const unsigned char kEmpty = 0;
  const unsigned char* k = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  if (HMAC(EVP_sha512(), k, int(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           reinterpret_cast<unsigned char*>(out.data()), &len) == nullptr) {
    abort();  // only fails on allocation failure or a broken library
  }
  out.resize(len);
  return out;
}

// Tracks nesting by counting brackets outside JSON strings; a backslash inside a string skips the
// next character, so an escaped quote does not end the string.
Error CheckJSONDepth(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return NewError("exceeded max depth");
        break;
      case ']':
      case '}':
        // Unmatched closers never take depth below zero, so they cannot make room for deeper
        // nesting later.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return Error();
}

}  // namespace ostra::brokerapiclient

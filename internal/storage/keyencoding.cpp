// URL-safe Base64 for key file names and the nesting check of record text.
#include "internal/storage/keyencoding.h"

#include <cstdint>

namespace ostra::storage {

// Every 3 bytes become 4 characters; a final 1 or 2 bytes become 2 or 3. For example the single
// byte 0xff gives v = 0xff0000, indices 63 and 48, so "_w".
std::string Base64URL(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The size is rounded up to whole groups of four, an upper bound because no padding is written.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint8_t(data[i]) << 16;
    if (rest == 2) v |= uint8_t(data[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Tracks whether the scan is inside a string; an escaped character, such as \", never ends it.
Error CheckRecordDepth(std::string_view text) {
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
        // Fails at the first opening bracket that goes past the limit, without scanning the rest.
        if (++depth > kMaxRecordDepth) return NewError("exceeded max depth");
        break;
      case ']':
      case '}':
        // Depth stays at zero on a stray closer, so the unsigned counter cannot wrap.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return Error();
}

}  // namespace ostra::storage

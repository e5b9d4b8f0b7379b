// Byte encodings and digests used to sign broker requests and to build and
// read signed tokens: Base64 (standard and URL-safe), lower-case hex,
// SHA-512 and HMAC-SHA-512; and the nesting limit of JSON read from outside.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace ostra::brokerapiclient {

// Base64Encode returns the standard Base64 form of data, with padding.
std::string Base64Encode(std::string_view data);
// Base64URLEncode returns the URL-safe Base64 form of data, without padding.
std::string Base64URLEncode(std::string_view data);
// Base64URLDecode decodes URL-safe Base64 without padding; any other
// character fails with "illegal base64 data at input byte N".
Result<std::string> Base64URLDecode(std::string_view text);
// HexEncode returns the bytes as lower-case hexadecimal digits.
std::string HexEncode(std::string_view bytes);
// Sha512 returns the 64-byte SHA-512 digest of data.
std::string Sha512(std::string_view data);
// kMaxJSONDepth is the deepest nesting of arrays and objects accepted in
// JSON read from outside (broker answers, stored records, token claims).
inline constexpr size_t kMaxJSONDepth = 1000;
// CheckJSONDepth fails with "exceeded max depth" when arrays and objects
// in text nest deeper than max_depth. It only counts brackets outside
// strings, so it runs before (and protects) a full parse and every
// recursive walk of the parsed value.
Error CheckJSONDepth(std::string_view text, size_t max_depth = kMaxJSONDepth);

// HmacSha512 returns the 64-byte HMAC-SHA-512 of data under key.
std::string HmacSha512(std::string_view key, std::string_view data);

}  // namespace ostra::brokerapiclient

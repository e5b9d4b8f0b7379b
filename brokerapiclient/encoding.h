// Byte encodings and digests used to sign broker requests and to build and
// read signed tokens: Base64 (standard and URL-safe), lower-case hex,
// SHA-512 and HMAC-SHA-512.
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
// HmacSha512 returns the 64-byte HMAC-SHA-512 of data under key.
std::string HmacSha512(std::string_view key, std::string_view data);

}  // namespace ostra::brokerapiclient

// Signed-token (JWS compact form) support for broker keys: PEM and PKCS #8
// private-key parsing, RS256 signing, and parsing of compact tokens without
// verifying their signature.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace ostra::broker {

struct PrivateKeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PrivateKey = std::unique_ptr<EVP_PKEY, PrivateKeyDeleter>;

// DecodePEMBlock returns the bytes of the first PEM block in text, or
// nothing when text holds no (well-formed) block.
std::optional<std::string> DecodePEMBlock(std::string_view text);

// ParsePKCS8PrivateKey parses DER bytes holding a PKCS #8 private key.
Result<PrivateKey> ParsePKCS8PrivateKey(std::string_view der);

// CompactJWS is a token split into its parts; nothing is verified.
struct CompactJWS {
  std::string protected_header;  // decoded header (JSON text)
  std::string payload;           // decoded payload
  std::string signature;         // decoded signature bytes
};

// ParseCompactJWS splits "header.payload.signature" and decodes each part
// (URL-safe Base64 without padding); the header must be a JSON object.
Result<CompactJWS> ParseCompactJWS(std::string_view token);

// SignRS256 returns the compact form of `payload` signed with RSASSA-PKCS1-v1_5
// and SHA-256 under `key`, with the given protected header (JSON text).
Result<std::string> SignRS256(std::string_view protected_header, std::string_view payload, EVP_PKEY* key);

}  // namespace ostra::broker

// Test support: reference values computed with OpenSSL's generic EVP
// interfaces (EVP_Digest, EVP_MAC, EVP_EncodeBlock), independently of the
// client's own encoding code, so that tests can check signatures on every
// system without running a command-line tool.
#pragma once

#include <string>

namespace ostra::testing {

// ReferenceSha512Hex returns the lower-case hex SHA-512 of data.
std::string ReferenceSha512Hex(const std::string& data);
// ReferenceHmacSha512Hex returns the lower-case hex HMAC-SHA-512 of data under key.
std::string ReferenceHmacSha512Hex(const std::string& key, const std::string& data);
// ReferenceBase64 returns standard Base64 (with padding) of data.
std::string ReferenceBase64(const std::string& data);

}  // namespace ostra::testing

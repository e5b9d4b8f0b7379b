// Reference digests, MACs and Base64 through OpenSSL's EVP interfaces.
#include "brokerapiclient/testing/openssl_reference.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdio>
#include <cstdlib>

namespace ostra::testing {
namespace {

// High nibble first: the byte 0xab gives "ab".
std::string hex(const unsigned char* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; i++) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

}  // namespace

std::string ReferenceSha512Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // For SHA-512, n is 64, so the result is 128 hex characters.
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha512(), nullptr) != 1) abort();
  return hex(md, n);
}

std::string ReferenceHmacSha512Hex(const std::string& key, const std::string& data) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  // If the fetch fails, ctx stays null, and the check below stops the program.
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  char digest[] = "SHA512";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  static const unsigned char kNoKey = 0;
  // An empty key still gets a non-null pointer with length 0, because EVP_MAC_init takes a null
  // key as "no key given".
  const unsigned char* k = key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t n = 0;
  if (ctx == nullptr || EVP_MAC_init(ctx, k, key.size(), params) != 1 ||
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      EVP_MAC_final(ctx, out, &n, sizeof out) != 1) {
    std::fprintf(stderr, "ReferenceHmacSha512Hex: OpenSSL failed\n");
    abort();
  }
  // The context and the MAC are freed only on success, since every failure aborts.
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return hex(out, n);
}

std::string ReferenceBase64(const std::string& data) {
  // The buffer is 4 characters for each started group of 3 bytes, plus the terminating NUL that
  // EVP_EncodeBlock writes. For example, 129 bytes give 172 + 1.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
  // n excludes the NUL, so resizing to n drops it. Empty input gives "".
  out.resize(size_t(n));
  return out;
}

}  // namespace ostra::testing

// OpenSSL behind the signed-token helpers.
#include "internal/broker/jws.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include "brokerapiclient/encoding.h"
#include "internal/base/format.h"

namespace ostra::broker {
namespace {

using brokerapiclient::Base64URLDecode;
using brokerapiclient::Base64URLEncode;
using brokerapiclient::CheckJSONDepth;

// opensslError returns the text of OpenSSL's most recent error and clears the queue.
std::string opensslError() {
  // Takes the newest entry in the error queue, then clears the queue so old entries do not show up
  // in the next report. An empty queue gives "unknown error".
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  // ERR_error_string_n cuts the text to the 256-byte buffer and always ends it with a NUL.
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// isPKCS1RSAKey reports whether der is a bare RSA private key (PKCS #1).
bool isPKCS1RSAKey(std::string_view der) {
  // Used only to explain a PKCS #8 failure. The key is freed at once, and the queue is cleared
  // because a failure here is an expected outcome.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, long(der.size()));
  ERR_clear_error();
  if (key == nullptr) return false;
  EVP_PKEY_free(key);
  return true;
}

}  // namespace

// Reads only the first block. The name and headers are thrown away, so any PEM label is accepted
// here, and ParsePKCS8PrivateKey decides whether the bytes are a usable key. Every buffer is freed
// whether or not the read succeeded.
std::optional<std::string> DecodePEMBlock(std::string_view text) {
  BIO* bio = BIO_new_mem_buf(text.data(), int(text.size()));
  if (bio == nullptr) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  std::optional<std::string> out;
  // PEM_read_bio returns 1 on success, with len set to the decoded body length.
  if (PEM_read_bio(bio, &name, &header, &data, &len) == 1) {
    out.emplace(reinterpret_cast<const char*>(data), size_t(len));
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  BIO_free(bio);
  // Clears the queue so a failed read leaves nothing behind for a later opensslError.
  ERR_clear_error();
  return out;
}

// d2i moves p past the bytes it consumed, and that is how trailing data is found. For example,
// 1200 bytes with the key ending at byte 1190 leaves p 10 bytes short of the end.
Result<PrivateKey> ParsePKCS8PrivateKey(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, long(der.size()));
  if (info == nullptr) {
    ERR_clear_error();
    // A PKCS #1 RSA key gets its own message, separate from other bytes that are not PKCS #8.
    if (isPKCS1RSAKey(der)) return NewError("failed to parse private key: the block holds a PKCS #1 RSA key, not PKCS #8");
    return NewError("failed to parse private key: not a PKCS #8 structure");
  }
  bool trailing = p != reinterpret_cast<const unsigned char*>(der.data()) + der.size();
  EVP_PKEY* key = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (key == nullptr) return Errorf("failed to parse private key: %s", opensslError());
  // The key is wrapped at once so it is freed when the trailing-data check fails.
  PrivateKey owned(key);
  if (trailing) return NewError("failed to parse private key: trailing data after the key");
  return owned;
}

// Exactly two dots are required, so "a.b" and "a.b.c.d" both fail. Only the header is checked as
// JSON and must be an object; the payload and signature are just decoded.
Result<CompactJWS> ParseCompactJWS(std::string_view token) {
  size_t first = token.find('.');
  // When there is no first dot, second is also npos, so the single check below covers both missing
  // dots.
  size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return NewError("compact JWS format must have three parts");
  }
  CompactJWS out;
  auto header = Base64URLDecode(token.substr(0, first));
  if (!header) return header.error();
  auto payload = Base64URLDecode(token.substr(first + 1, second - first - 1));
  if (!payload) return payload.error();
  auto signature = Base64URLDecode(token.substr(second + 1));
  if (!signature) return signature.error();
  // CheckJSONDepth runs first, so a header that fails it is refused before it reaches the parser.
  if (Error err = CheckJSONDepth(*header)) return Errorf("protected header is not JSON: %v", err);
  try {
    if (!nlohmann::json::parse(*header).is_object()) return NewError("protected header is not a JSON object");
  } catch (const nlohmann::json::exception& e) {
    return Errorf("protected header is not JSON: %s", e.what());
  }
  out.protected_header = std::move(*header);
  out.payload = std::move(*payload);
  out.signature = std::move(*signature);
  return out;
}

// Keys that are null or not RSA are refused before any work. The signing input is the Base64URL
// header and payload joined by ".". The first EVP_DigestSign, with a null buffer, gives the
// largest possible signature size. The second writes the signature and may lower len, so sig is
// resized again.
Result<std::string> SignRS256(std::string_view protected_header, std::string_view payload, EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return NewError("RS256 needs an RSA private key");
  std::string input = Base64URLEncode(protected_header) + "." + Base64URLEncode(payload);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return NewError("cannot allocate a signing context");
  std::string sig;
  size_t len = 0;
  bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    sig.resize(len);
  }
  // The context is freed on both the success and the failure path once it exists.
  EVP_MD_CTX_free(ctx);
  if (!ok) return NewError(opensslError());
  // The result is "header.payload.signature", with each part Base64URL-encoded.
  return input + "." + Base64URLEncode(sig);
}

}  // namespace ostra::broker

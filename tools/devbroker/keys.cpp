// Key entries for tests, and the verification of signed tokens.
#include "tools/devbroker/keys.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <climits>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "brokerapiclient/encoding.h"
#include "internal/base/format.h"
#include "tools/devcerts/devcerts.h"

namespace ostra::devbroker {
namespace {

// Seconds in one day (86400); every lifetime in NewKeyEntry is a whole number of these.
constexpr int64_t kDay = 24 * 3600;
// Allowance for a token whose nbf lies slightly ahead of the checker's clock; exp gets no such
// allowance.
constexpr int64_t kSkewSeconds = 30;

// Builds a version-4 UUID from 16 random bytes, and aborts the process if the random generator
// fails instead of returning an error.
std::string randomUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) abort();
  // The high nibble of byte 6 becomes 4, which is the version. The top two bits of byte 8 become
  // 10, which is the variant.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  // 16 bytes give 32 hex characters, which are cut into groups of 8, 4, 4, 4 and 12 around four
  // dashes.
  std::string hex = brokerapiclient::HexEncode(std::string_view(reinterpret_cast<char*>(b), sizeof b));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace

Result<broker::BrokerPrivateKeyEntry> NewKeyEntry(const std::string& akey, int64_t now) {
  // The akey is checked before any RSA work, so an invalid akey costs no key generation.
  if (!broker::validateAkey(akey)) return Errorf("invalid akey %q", akey);
  EVP_PKEY* raw = EVP_RSA_gen(2048);
  if (raw == nullptr) return Errorf("generating an RSA key: %s", devcerts::OpenSSLError());
  // The shared_ptr frees the key on every return path below, including when signing fails.
  std::shared_ptr<EVP_PKEY> key(raw, EVP_PKEY_free);
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr || PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    BIO_free(bio);
    return Errorf("writing the private key: %s", devcerts::OpenSSLError());
  }
  char* data = nullptr;
  // The returned pointer points into the BIO's own buffer, so the text is copied into the entry
  // before BIO_free.
  long len = BIO_get_mem_data(bio, &data);
  broker::BrokerPrivateKeyEntry e;
  e.PrivateKey.assign(data, size_t(len));
  BIO_free(bio);
  e.Akey = akey;
  e.Kid = randomUUID();
  // With now = 0, the entry expires at 31536000, the token's nbf is 2505600 and its exp is
  // 2764800. The token is therefore refused for its first 29 days and then accepted for 3 days.
  e.Exp = now + 365 * kDay;
  // ordered_json keeps insertion order, so the header serialises as alg then kid, and the claims
  // as aud, exp, nbf, iat.
  nlohmann::ordered_json header{{"alg", "RS256"}, {"kid", e.Kid}};
  nlohmann::ordered_json claims{{"aud", akey}, {"exp", now + 32 * kDay}, {"nbf", now + 29 * kDay}, {"iat", now}};
  auto token = broker::SignRS256(header.dump(), claims.dump(), key.get());
  if (!token) return token.error();
  e.RefreshToken = *token;
  return e;
}

Result<KnownKey> KnownKeyFromEntry(const broker::BrokerPrivateKeyEntry& e) {
  // The PEM text is decoded to DER and parsed as PKCS #8. The akey is validated only after the key
  // parses, so a broken key is reported even when the akey is also bad.
  auto der = broker::DecodePEMBlock(e.PrivateKey);
  if (!der) return Errorf("key %s: no PEM block in private_key", e.Akey);
  auto key = broker::ParsePKCS8PrivateKey(*der);
  if (!key) return Errorf("key %s: %v", e.Akey, key.error());
  if (!broker::validateAkey(e.Akey)) return Errorf("key entry with invalid akey %q", e.Akey);
  // Ownership moves out of the parsed holder with release into a shared_ptr that frees the key
  // with EVP_PKEY_free.
  return KnownKey{e.Akey, e.Kid, std::shared_ptr<EVP_PKEY>(key->release(), EVP_PKEY_free)};
}

Result<KnownKey> LoadKnownKey(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open %s: cannot read", path);
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json j;
  // JSON exceptions are turned into an error prefixed with the path, so no exception leaves this
  // function.
  try {
    j = nlohmann::json::parse(text.str());
  } catch (const nlohmann::json::exception& ex) {
    return Errorf("%s: %s", path, ex.what());
  }
  auto entry = broker::FromJSON(j);
  if (!entry) return Errorf("%s: %v", path, entry.error());
  return KnownKeyFromEntry(*entry);
}

// Steps run in a fixed order: split, decode, parse, check alg and kid, verify the signature, then
// judge the claims. A token with a bad signature is therefore never reported as expired or for the
// wrong audience.
Error CheckToken(const std::string& jwt, const KnownKey& k, int64_t now) {
  size_t dot1 = jwt.find('.');
  // When there is no first dot, dot2 stays npos. "a.b" fails because it has no second dot, and
  // "a.b.c.d" fails because a third dot follows dot2.
  size_t dot2 = dot1 == std::string::npos ? dot1 : jwt.find('.', dot1 + 1);
  if (dot2 == std::string::npos || jwt.find('.', dot2 + 1) != std::string::npos) {
    return NewError("token is not header.payload.signature");
  }
  auto header = brokerapiclient::Base64URLDecode(std::string_view(jwt).substr(0, dot1));
  auto payload = brokerapiclient::Base64URLDecode(std::string_view(jwt).substr(dot1 + 1, dot2 - dot1 - 1));
  auto sig = brokerapiclient::Base64URLDecode(std::string_view(jwt).substr(dot2 + 1));
  if (!header || !payload || !sig) return NewError("token is not base64url");
  nlohmann::json h, c;
  try {
    h = nlohmann::json::parse(*header);
    c = nlohmann::json::parse(*payload);
  } catch (const nlohmann::json::exception&) {
    return NewError("token header or claims are not JSON");
  }
  // Returns "" when the value is not an object, the member is missing or the member is not a
  // string. A missing alg therefore fails the RS256 comparison like a wrong one.
  auto text = [](const nlohmann::json& obj, const char* name) -> std::string {
    if (!obj.is_object()) return "";
    auto it = obj.find(name);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
  };
  if (text(h, "alg") != "RS256") return NewError("token alg is not RS256");
  if (text(h, "kid") != k.kid) return Errorf("token kid is not %s", k.kid);

  // The signed input is the base64url text of header and payload as sent, joined by their dot, not
  // the decoded bytes.
  const std::string input = jwt.substr(0, dot2);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) abort();
  const bool valid =
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, k.key.get()) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  // Drops any entries a failed verification left on OpenSSL's error queue, so they do not appear
  // in later OpenSSLError text.
  ERR_clear_error();
  if (!valid) return NewError("token signature does not verify");

  if (!c.is_object()) return NewError("token claims are not an object");
  // INT64_MIN marks a claim that is missing or not an integer. A fractional value such as 1.5
  // counts as missing.
  auto num = [&c](const char* name) -> int64_t {
    auto it = c.find(name);
    return it != c.end() && it->is_number_integer() ? it->get<int64_t>() : INT64_MIN;
  };
  if (text(c, "aud") != k.akey) return Errorf("token aud is not %s", k.akey);
  const int64_t nbf = num("nbf"), exp = num("exp");
  if (nbf == INT64_MIN || exp == INT64_MIN) return NewError("token without nbf or exp");
  // With now = 1000, nbf = 1030 passes and nbf = 1031 fails. exp = 1000 still passes and exp = 999
  // is expired.
  if (nbf > now + kSkewSeconds) return NewError("token not yet valid");
  if (exp < now) return NewError("token expired");
  return Error();
}

}  // namespace ostra::devbroker

// Registered broker keys: form reading, the checks, and the stored form.
#include "internal/broker/key_entry.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdlib>

#include "brokerapiclient/encoding.h"
#include "internal/broker/jws.h"

namespace ostra::broker {
namespace {

using brokerapiclient::Base64URLEncode;

constexpr int64_t kNow = 1700000000;
constexpr int64_t kDay = 86400;
const std::string kAkey = "OA1234567890ABCDEFGH";
const std::string kKid = "0123abcd-0123-4567-89ab-ABCDEF012345";

TimePoint at(int64_t secs) { return std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(700); }

// The test's RSA key, made once by OpenSSL.
EVP_PKEY* testKey() {
  static EVP_PKEY* key = EVP_RSA_gen(2048);
  if (key == nullptr) abort();
  return key;
}

// pemOf writes the test key as PEM: PKCS #8, or the traditional PKCS #1 form.
std::string pemOf(bool pkcs8) {
  BIO* out = BIO_new(BIO_s_mem());
  const int ok = pkcs8 ? PEM_write_bio_PrivateKey(out, testKey(), nullptr, nullptr, 0, nullptr, nullptr)
                       : PEM_write_bio_PrivateKey_traditional(out, testKey(), nullptr, nullptr, 0, nullptr, nullptr);
  if (ok != 1) abort();
  char* data = nullptr;
  const long n = BIO_get_mem_data(out, &data);
  std::string pem(data, size_t(n));
  BIO_free(out);
  return pem;
}

// The test key as a PKCS #8 block and as a PKCS #1 block.
const std::string& pkcs8Key() {
  static const std::string pem = pemOf(true);
  return pem;
}
const std::string& pkcs1Key() {
  static const std::string pem = pemOf(false);
  return pem;
}

// verifiesRS256 checks an RSASSA-PKCS1-v1_5 SHA-256 signature over input
// with the test key's public half, through OpenSSL's generic interface.
bool verifiesRS256(const std::string& input, const std::string& signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, testKey()) == 1 &&
                  EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                   reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

std::string token(const std::string& payload) {
  return Base64URLEncode(R"({"alg":"RS256"})") + "." + Base64URLEncode(payload) + "." + Base64URLEncode("sig");
}

std::string claims(const std::string& aud, int64_t exp, int64_t nbf) {
  return R"({"aud":")" + aud + R"(","exp":)" + std::to_string(exp) + R"(,"nbf":)" + std::to_string(nbf) +
         R"(,"iat":)" + std::to_string(kNow) + "}";
}

BrokerPrivateKeyEntry validEntry() {
  return {kAkey, pkcs8Key(), kKid, kNow + 90 * kDay, token(claims(kAkey, kNow + 32 * kDay, kNow + 29 * kDay))};
}

std::vector<std::string> texts(const std::vector<Error>& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.Text());
  return out;
}

TEST(ValidateAkey, Table) {
  struct Case {
    std::string akey;
    bool ok;
  };
  const Case cases[] = {
      {"OA1234567890ABCDEFGH", true},
      {"SAAAAAAAAAAAAAAAAAAA", true},
      {"SAAAAAAAAAAAAAAAAAAa", false},   // a lower-case letter
      {"SaAAAAAAAAAAAAAAAAAA", false},
      {"OBAAAAAAAAAAAAAAAAAA", false},   // second letter matches neither prefix
      {"OA1234567890ABCDEFGHI", false},  // 21 characters
      {"OA1234567890ABCDEFG", false},    // 19 characters
      {"OA1234567890ABCDEF-H", false},
      {"OA1234567890ABCDEF\xc3\x89", true},  // "É" is an upper-case letter (2 bytes, 20 in all)
      {"OA1234567890ABCDEF\xc3\xa9", false},  // "é" is not
      {"OA1234567890ABCDEF\xff\xfe", false},  // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(validateAkey(c.akey), c.ok) << c.akey;
}

TEST(ValidateEntry, ValidEntryHasNoProblems) {
  auto [ok, problems] = ValidateBrokerPrivateKeyEntry(validEntry(), at(kNow));
  EXPECT_TRUE(ok);
  EXPECT_EQ(texts(problems), std::vector<std::string>{});
}

TEST(ValidateEntry, AllProblemsInCheckOrder) {
  BrokerPrivateKeyEntry e = validEntry();
  e.Akey = "XA1234567890ABCDEFGH";
  e.PrivateKey = pkcs1Key();
  e.Kid = kKid.substr(1);
  e.Exp = kNow - 1;
  e.RefreshToken = token(claims("XA1234567890ABCDEFGH", kNow + 32 * kDay, kNow + 29 * kDay));
  auto [ok, problems] = ValidateBrokerPrivateKeyEntry(e, at(kNow));
  EXPECT_FALSE(ok);
  ASSERT_EQ(problems.size(), 4u);
  EXPECT_EQ(problems[0].Text(), "invalid akey");
  EXPECT_EQ(problems[1].Text().rfind("error parsing private key: ", 0), 0u) << problems[1].Text();
  EXPECT_EQ(problems[2].Text(), "invalid kid");
  EXPECT_EQ(problems[3].Text(), "key already expired");
}

TEST(ValidateEntry, KeyAndTokenFormProblems) {
  struct Case {
    const char* name;
    std::function<void(BrokerPrivateKeyEntry&)> mutate;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no pem", [](auto& e) { e.PrivateKey = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC"; },
       {"incorrectly formatted private key"}},
      {"exp equal to now passes", [](auto& e) { e.Exp = kNow; }, {}},
      {"kid with g", [](auto& e) { e.Kid = "0123abcd-0123-4567-89ab-ABCDEF01234g"; }, {"invalid kid"}},
      {"token two parts", [](auto& e) { e.RefreshToken = "a.b"; },
       {"error parsing refresh token: compact JWS format must have three parts"}},
      {"token bad base64", [](auto& e) { e.RefreshToken = "a+.b.c"; },
       {"error parsing refresh token: illegal base64 data at input byte 1"}},
      {"aud differs", [](auto& e) { e.RefreshToken = token(claims("SA1234567890ABCDEFGH", kNow + 32 * kDay, kNow + 29 * kDay)); },
       {"entry akey != refresh token aud: OA1234567890ABCDEFGH != SA1234567890ABCDEFGH"}},
  };
  for (const auto& c : cases) {
    BrokerPrivateKeyEntry e = validEntry();
    c.mutate(e);
    auto [ok, problems] = ValidateBrokerPrivateKeyEntry(e, at(kNow));
    EXPECT_EQ(ok, c.want.empty()) << c.name;
    EXPECT_EQ(texts(problems), c.want) << c.name;
  }
}

TEST(CheckRefreshToken, WindowToTheSecond) {
  const int64_t target = kNow + 32 * kDay;
  struct Case {
    int64_t exp, nbf;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {target - 3600, kNow + 28 * kDay, {}},
      {target - 3601, kNow + 28 * kDay, {"refresh token expires too soon"}},
      {target + 3600, kNow + 28 * kDay, {}},
      {target + 3601, kNow + 28 * kDay, {"refresh token valid for too long"}},
      {target, kNow + 28 * kDay - 1, {"refresh token is valid/usable too soon"}},
  };
  for (const auto& c : cases) {
    auto problems = checkRefreshToken(claims(kAkey, c.exp, c.nbf), validEntry(), {}, at(kNow));
    EXPECT_EQ(texts(problems), c.want) << c.exp << " " << c.nbf;
  }
}

TEST(CheckRefreshToken, RefusedPayloadIsTheMessageAndDecodingStopsThere) {
  const int64_t exp = kNow + 32 * kDay;
  std::string payload = R"({"aud":")" + kAkey + R"(","role":"admin","exp":)" + std::to_string(exp) +
                        R"(,"nbf":)" + std::to_string(kNow + 29 * kDay) + "}";
  auto problems = checkRefreshToken(payload, validEntry(), {NewError("earlier")}, at(kNow));
  // aud was decoded before the unknown member; exp and nbf were not.
  EXPECT_EQ(texts(problems), (std::vector<std::string>{"earlier", payload, "refresh token expires too soon",
                                                       "refresh token is valid/usable too soon"}));
  auto malformed = checkRefreshToken("not json", validEntry(), {}, at(kNow));
  ASSERT_FALSE(malformed.empty());
  EXPECT_EQ(malformed[0].Text(), "not json");
  auto wrong_type = checkRefreshToken(R"({"aud":")" + kAkey + R"(","exp":"soon"})", validEntry(), {}, at(kNow));
  ASSERT_FALSE(wrong_type.empty());
  EXPECT_EQ(wrong_type[0].Text(), R"({"aud":")" + kAkey + R"(","exp":"soon"})");
}

TEST(ParseForm, Table) {
  Form good = {{"akey", {kAkey}}, {"privateKey", {"pem"}}, {"kid", {kKid}}, {"exp", {"1700000000"}},
               {"refreshToken", {"a.b.c"}}};
  auto e = ParseForm(good);
  ASSERT_TRUE(e.ok()) << e.error().Text();
  EXPECT_EQ(*e, (BrokerPrivateKeyEntry{kAkey, "pem", kKid, 1700000000, "a.b.c"}));

  struct Case {
    const char* name;
    std::function<void(Form&)> mutate;
    std::string want;
  };
  const Case cases[] = {
      {"four keys", [](Form& f) { f.erase("kid"); }, "form incomplete or malformed"},
      {"six keys", [](Form& f) { f["extra"] = {"x"}; }, "form incomplete or malformed"},
      {"two values", [](Form& f) { f["kid"] = {"a", "b"}; }, "invalid number of values for kid"},
      {"no value", [](Form& f) { f["akey"] = {}; }, "invalid number of values for akey"},
      {"exp not decimal", [](Form& f) { f["exp"] = {"0x10"}; },
       R"(invalid expiry provided, strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {"exp too big", [](Form& f) { f["exp"] = {"9223372036854775808"}; },
       R"(invalid expiry provided, strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"lower-case k", [](Form& f) {
         f.erase("privateKey");
         f["privatekey"] = {"pem"};
       },
       "privatekey is an invalid key"},
  };
  for (const auto& c : cases) {
    Form f = good;
    c.mutate(f);
    auto r = ParseForm(f);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
  Form signed_exp = good;
  signed_exp["exp"] = {"-5"};
  EXPECT_EQ(ParseForm(signed_exp)->Exp, -5);
}

TEST(EntryJSON, StoredFormRoundTrips) {
  BrokerPrivateKeyEntry e{kAkey, "-----BEGIN PRIVATE KEY-----\nx\n", kKid, 42, "a.b.c"};
  EXPECT_EQ(ToJSON(e).dump(), R"({"akey":")" + kAkey +
                                  R"(","private_key":"-----BEGIN PRIVATE KEY-----\nx\n","kid":")" + kKid +
                                  R"(","exp":42,"refresh_token":"a.b.c"})");
  auto back = FromJSON(nlohmann::json::parse(ToJSON(e).dump()));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, e);
  EXPECT_FALSE(FromJSON(nlohmann::json::parse(R"({"exp":"x"})")).ok());
  EXPECT_FALSE(FromJSON(nlohmann::json::parse(R"([1])")).ok());
}

TEST(JWS, SignedTokenVerifiesWithOpenSSL) {
  auto der = DecodePEMBlock(pkcs8Key());
  ASSERT_TRUE(der.has_value());
  auto key = ParsePKCS8PrivateKey(*der);
  ASSERT_TRUE(key.ok()) << key.error().Text();
  auto signed_token = SignRS256(R"({"alg":"RS256","kid":"k"})", R"({"aud":"a"})", key->get());
  ASSERT_TRUE(signed_token.ok());
  auto parts = ParseCompactJWS(*signed_token);
  ASSERT_TRUE(parts.ok());
  EXPECT_EQ(parts->payload, R"({"aud":"a"})");
  std::string input = signed_token->substr(0, signed_token->rfind('.'));
  EXPECT_TRUE(verifiesRS256(input, parts->signature));
  EXPECT_FALSE(verifiesRS256(input + " ", parts->signature));
  // A PKCS #1 block is refused.
  auto pkcs1 = ParsePKCS8PrivateKey(*DecodePEMBlock(pkcs1Key()));
  ASSERT_FALSE(pkcs1.ok());
}

}  // namespace
}  // namespace ostra::broker

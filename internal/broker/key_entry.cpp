// Reading and checking registered broker keys.
#include "internal/broker/key_entry.h"

#include <charconv>

#include "brokerapiclient/encoding.h"
#include "brokerapiclient/patterns.h"
#include "internal/base/format.h"
#include "internal/broker/jws.h"
#include "internal/broker/unicode_upper.h"

namespace ostra::broker {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Seconds per hour and per day, used for the refresh-token time windows.
constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 24 * kHour;

// floor rounds toward negative infinity, so a time 0.5 s before the epoch gives -1, not 0.
int64_t unixSeconds(TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count(); }

// decodeRune reads one UTF-8 character at s[i], advancing i; malformed
// input yields U+FFFD and advances one byte.
char32_t decodeRune(std::string_view s, size_t& i) {
  unsigned char c = s[i];
  // The lead byte sets the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
  // 11110xxx gives 4. A continuation byte or a byte from 0xF8 up gives 0, which means invalid.
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    i++;
    return 0xFFFD;
  }
  // The mask 0x7F >> len keeps the lead byte's payload bits: 0x1F for 2 bytes, 0x0F for 3, 0x07
  // for 4.
  char32_t r = len == 1 ? c : c & (0x7F >> len);
  for (int k = 1; k < len; k++) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) {
      i++;
      return 0xFFFD;
    }
    r = (r << 6) | (cc & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Overlong forms, values above 0x10FFFF and surrogates are refused. For example, C0 80 decodes
  // to 0, which is below kMin[2] = 0x80, so the result is U+FFFD and i advances by one byte.
  if (r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    i++;
    return 0xFFFD;
  }
  i += len;
  return r;
}

// isUpper reports whether r is an upper-case letter in the Unicode sense.
bool isUpper(char32_t r) {
  // For ASCII, only A to Z count; other characters go to IsUnicodeUpper.
  if (r < 0x80) return r >= 'A' && r <= 'Z';
  return IsUnicodeUpper(r);
}

// decodeClaim reads one claim value into its field; null leaves it alone.
Error decodeClaim(const std::string& key, const ordered_json& v, RefreshTokenClaims& c) {
  // A JSON null counts as absent, so the field keeps its previous value (0 or "").
  if (v.is_null()) return Error();
  if (key == "aud") {
    if (!v.is_string()) return NewError("aud is not a string");
    c.Aud = v.get<std::string>();
    return Error();
  }
  // Any key other than aud, exp, nbf or iat fails here. This is how tokens with extra claims are
  // refused.
  int64_t* field = key == "exp" ? &c.Exp : key == "nbf" ? &c.Nbf : key == "iat" ? &c.Iat : nullptr;
  if (field == nullptr) return Errorf("unknown field %q", key);
  // Unsigned numbers up to INT64_MAX are accepted. Larger ones, and floats such as 1.5 or 1e9,
  // fail as "not an integer".
  if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(INT64_MAX)) {
    *field = int64_t(v.get<uint64_t>());
  } else if (v.is_number_integer() && !v.is_number_unsigned()) {
    *field = v.get<int64_t>();
  } else {
    return Errorf("%s is not an integer", key);
  }
  return Error();
}

// decodeClaims decodes the members in order and stops at the first that is
// unknown or malformed, keeping what was decoded before it.
Error decodeClaims(std::string_view payload, RefreshTokenClaims& c) {
  // A depth failure and a parse failure give the same "malformed" text.
  if (brokerapiclient::CheckJSONDepth(payload)) return NewError("malformed");
  ordered_json doc;
  try {
    doc = ordered_json::parse(payload);
  } catch (const json::exception&) {
    return NewError("malformed");
  }
  if (!doc.is_object()) return NewError("not an object");
  // ordered_json keeps document order, so members before a bad one stay decoded. For example,
  // {"aud":"X","foo":1} sets Aud and then fails on foo.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (Error err = decodeClaim(it.key(), it.value(), c)) return err;
  }
  return Error();
}

}  // namespace

// ordered_json keeps insertion order, so the members come out in the order documented for the
// entry.
ordered_json ToJSON(const BrokerPrivateKeyEntry& e) {
  ordered_json j;
  j["akey"] = e.Akey;
  j["private_key"] = e.PrivateKey;
  j["kid"] = e.Kid;
  j["exp"] = e.Exp;
  j["refresh_token"] = e.RefreshToken;
  return j;
}

// Each text member may be missing or null, which leaves it empty; any other non-string value
// fails. exp must be an integer that fits in int64: negative values pass, but 2^63 stored as
// unsigned fails.
Result<BrokerPrivateKeyEntry> FromJSON(const json& j) {
  if (!j.is_object()) return Errorf("json: cannot unmarshal %s into a key entry", std::string(j.type_name()));
  BrokerPrivateKeyEntry e;
  struct Text {
    const char* key;
    std::string* field;
  };
  for (const Text& t : {Text{"akey", &e.Akey}, Text{"private_key", &e.PrivateKey}, Text{"kid", &e.Kid},
                        Text{"refresh_token", &e.RefreshToken}}) {
    auto it = j.find(t.key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return Errorf("json: key entry member %q is not a string", t.key);
    *t.field = it->get<std::string>();
  }
  if (auto it = j.find("exp"); it != j.end() && !it->is_null()) {
    // is_number_integer is also true for unsigned numbers. The second test refuses unsigned values
    // above INT64_MAX.
    if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX))) {
      e.Exp = it->get<int64_t>();
    } else {
      return NewError("json: key entry member \"exp\" is not an int64");
    }
  }
  return e;
}

Result<BrokerPrivateKeyEntry> ParseForm(const Form& form) {
  // The size check plus the final else branch require exactly the five known keys: five keys with
  // one unknown fails on the unknown one. A std::map iterates in sorted key order, so when several
  // keys are bad, the alphabetically first is the one reported.
  if (form.size() != 5) return NewError("form incomplete or malformed");
  BrokerPrivateKeyEntry e;
  for (const auto& [key, values] : form) {
    // A key with zero values or with several values fails.
    if (values.size() != 1) return Errorf("invalid number of values for %s", key);
    const std::string& v = values[0];
    if (key == "akey") {
      e.Akey = v;
    } else if (key == "privateKey") {
      e.PrivateKey = v;
    } else if (key == "kid") {
      e.Kid = v;
    } else if (key == "refreshToken") {
      e.RefreshToken = v;
    } else if (key == "exp") {
      // A decimal integer: optional sign, then digits (base prefixes are not accepted).
      std::string_view digits = v;
      // from_chars does not accept '+', so one leading '+' is removed, as in "+42" giving 42. It
      // is kept when a '-' follows, so "+-5" still fails instead of turning into -5.
      if (!digits.empty() && digits[0] == '+' && digits.substr(1, 1) != "-") digits.remove_prefix(1);
      int64_t exp = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), exp);
      // Empty text, a partial parse such as "12x", and overflow all fail. For example,
      // "99999999999999999999" reports "value out of range".
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
        return Errorf("invalid expiry provided, %w", Errorf("strconv.ParseInt: parsing %q: %s", v, why));
      }
      e.Exp = exp;
    } else {
      return Errorf("%s is an invalid key", key);
    }
  }
  return e;
}

// size counts bytes, so the akey must be exactly 20 bytes. Each decoded character must then be a
// digit or upper case, with non-ASCII characters judged by IsUnicodeUpper. The prefix is checked
// last, on bytes.
bool validateAkey(std::string_view akey) {
  if (akey.size() != 20) return false;
  for (size_t i = 0; i < akey.size();) {
    char32_t r = decodeRune(akey, i);
    if (!(r >= '0' && r <= '9') && !isUpper(r)) return false;
  }
  for (const std::string& prefix : kAkeyPrefixes) {
    if (akey.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

// problems is taken by value and returned with new entries added after the caller's, so check
// order is kept.
std::vector<Error> checkRefreshToken(std::string_view payload, const BrokerPrivateKeyEntry& e,
                                     std::vector<Error> problems, TimePoint now) {
  RefreshTokenClaims claims;
  // The payload itself is the message: it shows the sender what was refused.
  if (decodeClaims(payload, claims)) problems.push_back(NewError(std::string(payload)));
  if (claims.Aud != e.Akey) problems.push_back(Errorf("entry akey != refresh token aud: %v != %v", e.Akey, claims.Aud));
  int64_t now_s = unixSeconds(now);
  // Worked example: now_s = 1,000,000 gives target 3,764,800. Exp must then lie in [3,761,200,
  // 3,768,400], and Nbf must be at least 3,419,200. Iat is decoded but never checked.
  int64_t target = now_s + 32 * kDay;
  if (claims.Exp < target - kHour) problems.push_back(NewError("refresh token expires too soon"));
  if (claims.Exp > target + kHour) problems.push_back(NewError("refresh token valid for too long"));
  if (claims.Nbf < now_s + 28 * kDay) problems.push_back(NewError("refresh token is valid/usable too soon"));
  return problems;
}

// Every check runs even after earlier ones fail, so the caller sees all problems. The entry is
// valid only when no problem was found. The private key is only parsed to check it, then freed.
std::pair<bool, std::vector<Error>> ValidateBrokerPrivateKeyEntry(const BrokerPrivateKeyEntry& e, TimePoint now) {
  std::vector<Error> problems;
  if (!validateAkey(e.Akey)) problems.push_back(NewError("invalid akey"));
  if (auto der = DecodePEMBlock(e.PrivateKey); !der) {
    problems.push_back(NewError("incorrectly formatted private key"));
  } else if (auto key = ParsePKCS8PrivateKey(*der); !key) {
    problems.push_back(Errorf("error parsing private key: %v", key.error()));
  }
  if (!brokerapiclient::MatchesKidPattern(e.Kid)) problems.push_back(NewError("invalid kid"));
  // An Exp equal to the current second passes.
  if (e.Exp < unixSeconds(now)) problems.push_back(NewError("key already expired"));
  auto token = ParseCompactJWS(e.RefreshToken);
  if (!token) {
    problems.push_back(Errorf("error parsing refresh token: %v", token.error()));
  } else {
    // The refresh token's signature is not verified; only its payload claims are checked.
    problems = checkRefreshToken(token->payload, e, std::move(problems), now);
  }
  return {problems.empty(), std::move(problems)};
}

// The clock is read once, so every time-based check uses the same instant.
std::pair<bool, std::vector<Error>> ValidateBrokerPrivateKeyEntry(const BrokerPrivateKeyEntry& e, Clock& clock) {
  return ValidateBrokerPrivateKeyEntry(e, clock.Now());
}

}  // namespace ostra::broker

// Registered broker keys: the stored record of one key, reading it from a
// submitted form, and the checks a key must pass before it is stored.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace ostra::broker {

// BrokerPrivateKeyEntry is one registered broker key. JSON members:
// "akey", "private_key", "kid", "exp", "refresh_token" (in this order).
struct BrokerPrivateKeyEntry {
  std::string Akey;          // the broker key's identifier, 20 characters
  std::string PrivateKey;    // PEM text holding a PKCS #8 private key
  std::string Kid;           // key identifier, a UUID in text form
  int64_t Exp = 0;           // expiry, seconds since the Unix epoch
  std::string RefreshToken;  // signed token issued with the key

  bool operator==(const BrokerPrivateKeyEntry&) const = default;
};

// ToJSON returns the entry as an ordered JSON object.
nlohmann::ordered_json ToJSON(const BrokerPrivateKeyEntry& e);
// FromJSON reads an entry from a JSON object: missing members stay empty,
// unknown members are ignored, a member of the wrong type fails.
Result<BrokerPrivateKeyEntry> FromJSON(const nlohmann::json& j);

// RefreshTokenClaims are the claims of a refresh token (no others allowed).
struct RefreshTokenClaims {
  std::string Aud;
  int64_t Exp = 0;
  int64_t Nbf = 0;
  int64_t Iat = 0;
};

// kAkeyPrefixes are the accepted beginnings of an akey.
inline const std::vector<std::string> kAkeyPrefixes = {"OA", "SA"};

// Form is submitted form data: each key with its list of values.
using Form = std::map<std::string, std::vector<std::string>>;

// ParseForm reads an entry from exactly the five form keys "akey",
// "privateKey", "kid", "exp" and "refreshToken", one value each. The entry
// is not checked; call ValidateBrokerPrivateKeyEntry next.
Result<BrokerPrivateKeyEntry> ParseForm(const Form& form);

// ValidateBrokerPrivateKeyEntry runs every check at time `now` and returns
// whether the entry is valid together with all problems, in check order.
std::pair<bool, std::vector<Error>> ValidateBrokerPrivateKeyEntry(const BrokerPrivateKeyEntry& e, TimePoint now);
// ValidateBrokerPrivateKeyEntry at the clock's current time.
std::pair<bool, std::vector<Error>> ValidateBrokerPrivateKeyEntry(const BrokerPrivateKeyEntry& e,
                                                                  Clock& clock = RealClock());

// validateAkey: 20 bytes, only upper-case letters and decimal digits, and an
// accepted prefix.
bool validateAkey(std::string_view akey);

// checkRefreshToken adds the problems of a refresh token's payload to
// `problems`: unknown or malformed claims, an aud other than the akey, an
// expiry outside 32 days +/- 1 hour from now, or usability before 28 days.
std::vector<Error> checkRefreshToken(std::string_view payload, const BrokerPrivateKeyEntry& e,
                                     std::vector<Error> problems, TimePoint now);

}  // namespace ostra::broker

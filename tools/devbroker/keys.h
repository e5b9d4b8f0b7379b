// Broker keys on the development broker's side: making a fresh key entry
// for tests and demos, and checking the short-lived signed tokens that the
// client makes from the entries it stores.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/broker/jws.h"
#include "internal/broker/key_entry.h"

namespace ostra::devbroker {

// NewKeyEntry makes an entry for akey: an RSA 2048 key in PKCS #8 PEM, a
// random kid, an expiry a year from `now`, and a refresh token that passes
// the client's checks (aud = akey, usable from 29 days, expiring at 32 days).
Result<broker::BrokerPrivateKeyEntry> NewKeyEntry(const std::string& akey, int64_t now);

// KnownKey is a configured key: its akey, kid and private key (whose public
// half verifies the tokens).
struct KnownKey {
  std::string akey;
  std::string kid;
  std::shared_ptr<EVP_PKEY> key;
};

// LoadKnownKey reads a key entry file (JSON, as stored by the client).
Result<KnownKey> LoadKnownKey(const std::string& path);
// KnownKeyFromEntry takes the parts of an entry that verify its tokens.
Result<KnownKey> KnownKeyFromEntry(const broker::BrokerPrivateKeyEntry& e);

// CheckToken verifies one compact RS256 token made for `k` at time `now`:
// header alg RS256 and kid k.kid, a valid signature, aud k.akey, nbf no
// later than now (plus 30 s of skew) and exp not passed.
Error CheckToken(const std::string& jwt, const KnownKey& k, int64_t now);

}  // namespace ostra::devbroker

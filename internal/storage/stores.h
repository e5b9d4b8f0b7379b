// The typed stores over DataStore, each with one record type at version 1:
//   ABConfigStore          the registered target broker (key "abconfig")
//   PrivateKeyConfigStore  the registered broker keys (key "keys") and the
//                          short-lived signed tokens made from them
//   RelayDataStore         one relay authentication token per relay host,
//                          with a compare-and-set write (AuthTokenStorage)
// Stores hold nothing open; make one per use. Directories are chosen by the
// callers (GetUserStorageDirectory with ".ostralink" and "config" or
// "relaystorage").
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "brokerapiclient/models.h"
#include "internal/base/clock.h"
#include "internal/broker/key_entry.h"
#include "internal/storage/datastore.h"

namespace ostra::storage {

// kMaxBrokerKeys is the most broker keys PrivateKeyConfigStore keeps.
inline constexpr size_t kMaxBrokerKeys = 100;
// kBundleTokenLifetime is how long a token of a bundle is valid.
inline constexpr std::chrono::seconds kBundleTokenLifetime{60};

// ABConfig is a registered target broker.
struct ABConfig {
  std::string type;  // broker type text ("remoteBroker", "localBroker" or "")
  std::string url;   // broker URL
};

class ABConfigStore {
 public:
  // GetConfig returns the registered broker; ErrEmptyKey for "", and
  // ErrKeyNotPresent for any read failure.
  Result<ABConfig> GetConfig(const std::string& key) const;
  // SetConfig writes the registered broker; any failure is logged and
  // returned as ErrKeyNotPresent.
  Error SetConfig(const std::string& key, const std::string& type, const std::string& url) const;

 private:
  friend Result<ABConfigStore> GetABConfigStore(const std::string&, logutil::LoggerPtr);
  DataStore data_store_;
  logutil::LoggerPtr logger_;
};

class PrivateKeyConfigStore {
 public:
  // ReadAllBrokerPrivateKeyEntries returns the stored keys in order (the
  // DataStore error unchanged, so ErrKeyNotPresent when none were stored).
  Result<std::vector<broker::BrokerPrivateKeyEntry>> ReadAllBrokerPrivateKeyEntries(const std::string& key) const;
  // AddBrokerPrivateKeyEntry drops expired keys (exp at or before now),
  // then replaces every key with entry's akey in place, or appends entry.
  // More than kMaxBrokerKeys keys fail with "number of keys to save exceeds
  // limit" and nothing is written.
  Error AddBrokerPrivateKeyEntry(const std::string& key, const broker::BrokerPrivateKeyEntry& entry) const;
  // MakeTokenBundle signs one RS256 token per stored key, in order, with
  // header {"alg":"RS256","kid":<kid>} and claims aud=akey, iat=nbf=now,
  // exp=now+60 s. With no store yet it creates an empty one and returns no
  // tokens.
  Result<std::vector<brokerapiclient::Token>> MakeTokenBundle(const std::string& key) const;

 private:
  friend Result<PrivateKeyConfigStore> GetPrivateKeyConfigStore(const std::string&, logutil::LoggerPtr, Clock&);
  // initStore writes an empty list, only when no record exists yet (checked
  // again under the key's lock; ErrTransactionFailed when one appeared).
  Error initStore(const std::string& key) const;
  DataStore data_store_;
  logutil::LoggerPtr logger_;
  Clock* clock_ = nullptr;  // the current time for expiry and token claims
};

// AuthTokenStorage is how relay authentication reads and refreshes the
// stored relay token, shared by all processes of the user.
class AuthTokenStorage {
 public:
  virtual ~AuthTokenStorage() = default;
  // GetToken returns the stored token of a relay.
  virtual Result<std::string> GetToken(const std::string& key) const = 0;
  // SetTokenSafe stores token if the stored one still equals expected (an
  // empty expected also matches "no token stored"); with no expected value
  // it writes unconditionally. ErrTransactionFailed means the token changed
  // meanwhile: read it again and retry.
  virtual Error SetTokenSafe(const std::string& key, const std::optional<std::string>& expected,
                             const std::string& token) const = 0;
};

class RelayDataStore final : public AuthTokenStorage {
 public:
  // GetToken: ErrEmptyKey for "", ErrKeyNotPresent for any read failure.
  Result<std::string> GetToken(const std::string& key) const override;
  Error SetTokenSafe(const std::string& key, const std::optional<std::string>& expected,
                     const std::string& token) const override;
  // SetToken writes token unconditionally.
  Error SetToken(const std::string& key, const std::string& token) const;

 private:
  friend Result<RelayDataStore> GetRelayDataStore(const std::string&, logutil::LoggerPtr);
  DataStore data_store_;
  logutil::LoggerPtr logger_;
};

// Store creation: prepares dir and returns the store, or GetDataStore's error.
Result<ABConfigStore> GetABConfigStore(const std::string& dir, logutil::LoggerPtr logger);
Result<PrivateKeyConfigStore> GetPrivateKeyConfigStore(const std::string& dir, logutil::LoggerPtr logger,
                                                       Clock& clock = RealClock());
Result<RelayDataStore> GetRelayDataStore(const std::string& dir, logutil::LoggerPtr logger);

}  // namespace ostra::storage

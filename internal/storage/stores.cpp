// The configuration, key and relay-token stores.
#include "internal/storage/stores.h"

#include <openssl/evp.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/base/format.h"
#include "internal/broker/jws.h"
#include "internal/storage/records.h"

namespace ostra::storage {
namespace {

const char* const kNotPresentText = "Key not present in store";

// notPresent logs a failed write and returns ErrKeyNotPresent, the one error
// these stores report for failed writes.
Error notPresent(const logutil::LoggerPtr& logger, const Error& err) {
  logger->Printf("Error setting token: %s , returning %s since entry won't be set.\n", err, kNotPresentText);
  return ErrKeyNotPresent;
}

int64_t unixSeconds(TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count(); }

// signBundleToken makes one RS256 token for a stored key, issued at `now`.
Result<std::string> signBundleToken(const broker::BrokerPrivateKeyEntry& e, int64_t now) {
  nlohmann::ordered_json header;
  header["alg"] = "RS256";
  header["kid"] = e.Kid;
  auto der = broker::DecodePEMBlock(e.PrivateKey);
  if (!der) return NewError("unable to decode pem, found nil block");
  auto key = broker::ParsePKCS8PrivateKey(*der);
  if (!key) return Errorf("unable to parse private key: %v", key.error());
  // Claims in this order, each left out when zero or empty.
  nlohmann::ordered_json claims = nlohmann::ordered_json::object();
  if (!e.Akey.empty()) claims["aud"] = e.Akey;
  const int64_t exp = now + kBundleTokenLifetime.count();
  if (exp != 0) claims["exp"] = exp;
  if (now != 0) {
    claims["iat"] = now;
    claims["nbf"] = now;
  }
  const auto replace = nlohmann::json::error_handler_t::replace;
  auto token = broker::SignRS256(header.dump(-1, ' ', false, replace), claims.dump(-1, ' ', false, replace),
                                 key->get());
  if (!token) return Errorf("unable to sign JWT: %v", token.error());
  return *token;
}

// SignedTokens remembers the tokens signed for the current second. A token
// is a function of its key entry and issue second alone (RS256 signatures
// are deterministic), so one made again within the second is the same text:
// a process that sets up many connections a second signs once per key and
// second instead of once per connection (an RSA-2048 signature takes about
// 1.7 ms here). Entries are found by a SHA-256 of the entry, so the cache
// holds no key material.
class SignedTokens {
 public:
  Result<std::string> Get(const broker::BrokerPrivateKeyEntry& e, int64_t now) {
    const std::string id = entryDigest(e);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (now == second_) {
        if (auto it = tokens_.find(id); it != tokens_.end()) return it->second;
      }
    }
    auto token = signBundleToken(e, now);
    if (!token || id.empty()) return token;
    std::lock_guard<std::mutex> lock(mu_);
    if (now != second_) {
      if (now < second_) return token;  // a late signer for a past second
      tokens_.clear();
      second_ = now;
    }
    tokens_.emplace(id, *token);
    return token;
  }

 private:
  // entryDigest is a SHA-256 of what a token is made of; empty if hashing fails.
  static std::string entryDigest(const broker::BrokerPrivateKeyEntry& e) {
    std::string input;
    for (const std::string* part : {&e.Akey, &e.Kid, &e.PrivateKey}) {
      input += std::to_string(part->size());
      input += ':';
      input += *part;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(input.data(), input.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
    return std::string(reinterpret_cast<const char*>(md), len);
  }

  std::mutex mu_;  // guards second_ and tokens_
  int64_t second_ = INT64_MIN;
  std::map<std::string, std::string> tokens_;  // entry digest -> token signed in second_
};

SignedTokens& signedTokens() {
  static auto* tokens = new SignedTokens;  // used by detached tasks until the process ends
  return *tokens;
}

}  // namespace

Result<ABConfigStore> GetABConfigStore(const std::string& dir, logutil::LoggerPtr logger) {
  auto ds = GetDataStore(dir, {v1ABFactory}, logger);
  if (!ds) return ds.error();
  ABConfigStore s;
  s.data_store_ = std::move(*ds);
  s.logger_ = logger ? std::move(logger) : logutil::DiscardLogger();
  return s;
}

Result<ABConfig> ABConfigStore::GetConfig(const std::string& key) const {
  if (key.empty()) return ErrEmptyKey;
  auto record = data_store_.Get(key);
  if (!record) return ErrKeyNotPresent;
  auto* entry = dynamic_cast<const jsonV1ABEntry*>(record->get());
  if (entry == nullptr) return NewError("Unknown type returned from datastore");
  return ABConfig{entry->type, entry->url};
}

Error ABConfigStore::SetConfig(const std::string& key, const std::string& type, const std::string& url) const {
  jsonV1ABEntry entry;
  entry.type = type;
  entry.url = url;
  if (Error err = data_store_.Set(key, nullptr, entry)) return notPresent(logger_, err);
  return Error();
}

Result<PrivateKeyConfigStore> GetPrivateKeyConfigStore(const std::string& dir, logutil::LoggerPtr logger,
                                                       Clock& clock) {
  auto ds = GetDataStore(dir, {v1PrivateKeyEntryFactory}, logger);
  if (!ds) return ds.error();
  PrivateKeyConfigStore s;
  s.data_store_ = std::move(*ds);
  s.logger_ = logger ? std::move(logger) : logutil::DiscardLogger();
  s.clock_ = &clock;
  return s;
}

Result<std::vector<broker::BrokerPrivateKeyEntry>> PrivateKeyConfigStore::ReadAllBrokerPrivateKeyEntries(
    const std::string& key) const {
  auto record = data_store_.Get(key);
  if (!record) return record.error();
  auto* keys = dynamic_cast<const jsonV1PrivateKeys*>(record->get());
  if (keys == nullptr) return NewError("couldn't find a matching type");
  return keys->entries;
}

Error PrivateKeyConfigStore::initStore(const std::string& key) const {
  auto existing = ReadAllBrokerPrivateKeyEntries(key);
  if (existing.ok() || !Is(existing.error(), ErrKeyNotPresent)) {
    return Errorf("file already exists. overwriting an existing store is not allowed: %v", existing.error());
  }
  // Written only if still nobody has: a list saved by another process
  // since the read above is kept (the write fails with ErrTransactionFailed).
  return data_store_.Set(key, [](const StorableDataPtr& current) { return current == nullptr; }, jsonV1PrivateKeys{});
}

Error PrivateKeyConfigStore::AddBrokerPrivateKeyEntry(const std::string& key,
                                                      const broker::BrokerPrivateKeyEntry& entry) const {
  std::vector<broker::BrokerPrivateKeyEntry> entries;
  auto read = ReadAllBrokerPrivateKeyEntries(key);
  if (read.ok()) {
    entries = std::move(*read);
  } else if (Is(read.error(), ErrKeyNotPresent)) {
    if (Error init = initStore(key)) {
      if (!Is(init, ErrTransactionFailed)) return Errorf("could not init config store: %v", read.error());
      // Another process created the list meanwhile: add to what it saved.
      auto again = ReadAllBrokerPrivateKeyEntries(key);
      if (!again.ok()) return Errorf("error reading all entries: %v", again.error());
      entries = std::move(*again);
    }
  } else {
    return Errorf("error reading all entries: %v", read.error());
  }
  const int64_t now = unixSeconds(clock_->Now());
  std::erase_if(entries, [now](const broker::BrokerPrivateKeyEntry& e) { return e.Exp <= now; });
  bool replaced = false;
  for (auto& e : entries) {
    if (e.Akey == entry.Akey) {
      e = entry;
      replaced = true;
    }
  }
  if (!replaced) entries.push_back(entry);
  if (entries.size() > kMaxBrokerKeys) return NewError("number of keys to save exceeds limit");
  jsonV1PrivateKeys record;
  record.entries = std::move(entries);
  return data_store_.Set(key, nullptr, record);
}

Result<std::vector<brokerapiclient::Token>> PrivateKeyConfigStore::MakeTokenBundle(const std::string& key) const {
  auto read = ReadAllBrokerPrivateKeyEntries(key);
  if (!read) {
    if (!Is(read.error(), ErrKeyNotPresent)) return Errorf("error reading all entries: %v", read.error());
    Error init = initStore(key);
    if (init && !Is(init, ErrTransactionFailed)) return Errorf("could not init config store: %v", read.error());
    if (!init) return std::vector<brokerapiclient::Token>{};
    // Another process created the list meanwhile: sign what it saved.
    read = ReadAllBrokerPrivateKeyEntries(key);
    if (!read) return Errorf("error reading all entries: %v", read.error());
  }
  const int64_t now = unixSeconds(clock_->Now());
  std::vector<brokerapiclient::Token> bundle;
  for (const auto& e : *read) {
    auto token = signedTokens().Get(e, now);
    if (!token) return token.error();
    bundle.emplace_back(e.Akey, std::move(*token));
  }
  return bundle;
}

Result<RelayDataStore> GetRelayDataStore(const std::string& dir, logutil::LoggerPtr logger) {
  auto ds = GetDataStore(dir, {v1Factory}, logger);
  if (!ds) return ds.error();
  RelayDataStore s;
  s.data_store_ = std::move(*ds);
  s.logger_ = logger ? std::move(logger) : logutil::DiscardLogger();
  return s;
}

Result<std::string> RelayDataStore::GetToken(const std::string& key) const {
  if (key.empty()) return ErrEmptyKey;
  auto record = data_store_.Get(key);
  if (!record) return ErrKeyNotPresent;
  auto* entry = dynamic_cast<const jsonV1RelayEntry*>(record->get());
  if (entry == nullptr) return NewError("Unknown type returned from datastore");
  return entry->token;
}

Error RelayDataStore::SetTokenSafe(const std::string& key, const std::optional<std::string>& expected,
                                   const std::string& token) const {
  jsonV1RelayEntry record;
  record.token = token;
  Validator validator;
  if (expected) {
    validator = [&expected](const StorableDataPtr& current) {
      if (!current) return expected->empty();
      auto* entry = dynamic_cast<const jsonV1RelayEntry*>(current.get());
      return entry != nullptr && entry->token == *expected;
    };
  }
  Error err = data_store_.Set(key, validator, record);
  if (!err) return Error();
  if (Is(err, ErrTransactionFailed)) return err;
  return notPresent(logger_, err);
}

Error RelayDataStore::SetToken(const std::string& key, const std::string& token) const {
  return SetTokenSafe(key, std::nullopt, token);
}

}  // namespace ostra::storage

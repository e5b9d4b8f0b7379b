// The TCP proxy's store helpers over the typed stores.
#include "internal/tcpproxy/proxy_stores.h"

#include "internal/base/clock.h"
#include "internal/storage/directory.h"
#include "internal/storage/stores.h"

namespace ostra::tcpproxy {

namespace {
// The key under which the target broker's type and URL are kept; writeClientConfig and
// readTargetBroker must share it, or a stored broker is never read back.
constexpr const char* kABConfigKey = "abconfig";
constexpr const char* kKeysKey = "keys";
}  // namespace

// A non-empty dir is used as given, unchecked; only "" falls back to the user's storage directory.
Result<std::string> ConfigDirectory(const std::string& dir) {
  if (!dir.empty()) return dir;
  return storage::GetUserStorageDirectory({".ostralink", "config"});
}

// Stores the client's type and URL, which readTargetBroker turns back into a client; a directory
// or store failure returns before anything is written.
Error writeClientConfig(const std::string& dir, const broker::Client& client, const logutil::LoggerPtr& logger) {
  auto path = ConfigDirectory(dir);
  if (!path.ok()) return path.error();
  auto store = storage::GetABConfigStore(*path, logger);
  if (!store.ok()) return store.error();
  return store->SetConfig(kABConfigKey, client.BrokerType(), client.URL());
}

Result<broker::ClientPtr> readTargetBroker(const std::string& dir, const logutil::LoggerPtr& logger) {
  auto path = ConfigDirectory(dir);
  if (!path.ok()) return path.error();
  auto store = storage::GetABConfigStore(*path, logger);
  if (!store.ok()) return store.error();
  auto config = store->GetConfig(kABConfigKey);
  if (!config.ok()) return config.error();
  // A failure of broker::New on the stored type and URL becomes this call's error.
  return broker::New(config->type, config->url);
}

Error addBrokerPrivateKeyAndWrite(const std::string& dir, const broker::BrokerPrivateKeyEntry& entry,
                                  const logutil::LoggerPtr& logger) {
  auto path = ConfigDirectory(dir);
  if (!path.ok()) return path.error();
  // Each key helper opens the key store anew with the real clock; no store stays open between
  // calls.
  auto store = storage::GetPrivateKeyConfigStore(*path, logger, RealClock());
  if (!store.ok()) return store.error();
  return store->AddBrokerPrivateKeyEntry(kKeysKey, entry);
}

Result<std::vector<broker::BrokerPrivateKeyEntry>> readBrokerPrivateKeys(const std::string& dir,
                                                                         const logutil::LoggerPtr& logger) {
  auto path = ConfigDirectory(dir);
  if (!path.ok()) return path.error();
  auto store = storage::GetPrivateKeyConfigStore(*path, logger, RealClock());
  if (!store.ok()) return store.error();
  return store->ReadAllBrokerPrivateKeyEntries(kKeysKey);
}

Result<std::vector<brokerapiclient::Token>> makeTokenBundle(const std::string& dir, const logutil::LoggerPtr& logger) {
  auto path = ConfigDirectory(dir);
  if (!path.ok()) return path.error();
  auto store = storage::GetPrivateKeyConfigStore(*path, logger, RealClock());
  if (!store.ok()) return store.error();
  // The bundle comes from the entries that addBrokerPrivateKeyAndWrite adds under the same key.
  return store->MakeTokenBundle(kKeysKey);
}

}  // namespace ostra::tcpproxy

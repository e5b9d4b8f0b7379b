// DataStore: a directory of small versioned JSON records shared by the
// processes of one user. Each key lives in its own file
// (<base64url(key)>.json, holding {"version":N,"data":<record>}) and every
// read and write runs under the key's lock file (<base64url(key)>.lock) and
// an in-process lock for the directory. A write replaces the record
// atomically (temporary file, flush, rename), so a crash never leaves a
// half-written record. A write may carry a validator that sees the current
// record under the same lock: a compare-and-set across processes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/logutil/logger.h"

namespace ostra::storage {

// kSlowLockWait: a wait for a key's lock file longer than this is logged.
inline constexpr std::chrono::seconds kSlowLockWait{3};

extern const Error ErrEmptyKey;            // "Key must not be empty"
extern const Error ErrKeyNotPresent;       // "Key not present in store"
extern const Error ErrTransactionFailed;   // "Transaction failed: retry"
extern const Error ErrEntryNil;            // "Invalid Encoding: Entry was nil"
extern const Error ErrVersionUnsupported;  // "Invalid Encoding: Encoding version unsupported"

// StorableData is implemented by every record type.
class StorableData {
 public:
  virtual ~StorableData() = default;
  // MarshalJSON returns the record as compact JSON text.
  virtual std::string MarshalJSON() const = 0;
  // UnmarshalJSON reads the record from JSON text (the envelope's "data").
  virtual Error UnmarshalJSON(std::string_view json) = 0;
};
using StorableDataPtr = std::shared_ptr<StorableData>;

// Factory returns a new empty record of one version.
using Factory = std::function<Result<StorableDataPtr>()>;
// Validator decides a write from the current record (null when there is
// none or it cannot be read).
using Validator = std::function<bool(const StorableDataPtr& current)>;

class DataStore {
 public:
  DataStore() = default;
  // Get reads the record of key. Fails with ErrEmptyKey for "", with
  // ErrKeyNotPresent when there is no record, with the parse error for
  // unreadable content, ErrEntryNil without "data", ErrVersionUnsupported
  // for a version outside 1..number of factories. The record has the type
  // made by the factory of its version.
  Result<StorableDataPtr> Get(const std::string& key) const;
  // Set writes record as the key's record with the current version, if the
  // validator (when given) accepts the current record; otherwise it fails
  // with ErrTransactionFailed and leaves the file untouched.
  Error Set(const std::string& key, const Validator& validator, const StorableData& record) const;
  // DirPath returns the store's absolute directory.
  const std::string& DirPath() const { return dir_path_; }

 private:
  friend Result<DataStore> GetDataStore(const std::string&, std::vector<Factory>, logutil::LoggerPtr);
  template <class Op>
  Error lockedFileOperation(const std::string& key, Op op) const;
  Result<StorableDataPtr> readRecord(const std::string& path, bool log) const;
  Result<StorableDataPtr> decode(std::string_view content) const;
  Error writeRecord(const std::string& key, const std::string& path, const StorableData& record) const;

  std::string dir_path_;             // absolute directory of the records
  std::shared_ptr<std::mutex> dir_lock_;  // held around every file operation of this process in the directory
  logutil::LoggerPtr logger_;        // diagnostics
  std::vector<Factory> factories_;   // entry i builds version i+1; the count is the current version
};

// GetDataStore prepares dir (EnsureDirectoryWriteable; its error is returned
// unchanged) and returns a store over it. Stores are cheap: make one per use.
Result<DataStore> GetDataStore(const std::string& dir, std::vector<Factory> factories, logutil::LoggerPtr logger);

// EncodeKey returns the file-name form of a key: URL-safe Base64 without padding.
std::string EncodeKey(std::string_view key);

}  // namespace ostra::storage

// The locked JSON data store: key encoding, the envelope, locking with
// back-off, and atomic record replacement.
#include "internal/storage/datastore.h"

#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "brokerapiclient/encoding.h"
#include "internal/base/format.h"
#include "internal/base/oserror.h"
#include "internal/storage/directory.h"
#include "internal/storage/fsutil.h"
#include "internal/storage/lockfile.h"

namespace ostra::storage {

const Error ErrEmptyKey = NewError("Key must not be empty");
const Error ErrKeyNotPresent = NewError("Key not present in store");
const Error ErrTransactionFailed = NewError("Transaction failed: retry");
const Error ErrEntryNil = NewError("Invalid Encoding: Entry was nil");
const Error ErrVersionUnsupported = NewError("Invalid Encoding: Encoding version unsupported");

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kFirstRetryDelay = 100ms;
constexpr auto kMaxRetryDelay = 1600ms;
constexpr const char* kTempSuffix = ".tmp";
// A lock temporary ("<key>.lock.<16 hex digits>") lives for a moment while
// its process takes the lock; one older than this was left by a crash.
constexpr auto kStaleLockTempAge = std::chrono::seconds(60);

// dirLock returns the in-process lock of a directory, identified by the
// file system (DirectoryIdentity) so that different spellings of one
// directory share it.
std::shared_ptr<std::mutex> dirLock(const std::string& identity) {
  static std::mutex registry_mu;  // guards registry
  static std::map<std::string, std::shared_ptr<std::mutex>> registry;
  std::lock_guard<std::mutex> lock(registry_mu);
  auto& slot = registry[identity];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

bool isHexSuffix(std::string_view s) {
  return s.size() == 16 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// removeLeftoverTemps removes temporary record files of one key left by a
// writer that died before renaming, and lock temporaries of the key left by
// a process that died while taking the lock. Only called with the key's
// lock held, so no live writer can own the record temporaries; a live
// taker's lock temporary is younger than kStaleLockTempAge.
void removeLeftoverTemps(const std::string& dir, const std::string& base_name) {
  const std::string record_prefix = base_name + ".json.";
  const std::string lock_prefix = base_name + ".lock.";
  RemoveTemporaries(
      dir,
      [&](std::string_view name) {
        return name.size() > record_prefix.size() + 4 && name.starts_with(record_prefix) && name.ends_with(kTempSuffix);
      },
      [&](std::string_view name) { return name.starts_with(lock_prefix) && isHexSuffix(name.substr(lock_prefix.size())); },
      kStaleLockTempAge);
}

}  // namespace

std::string EncodeKey(std::string_view key) { return brokerapiclient::Base64URLEncode(key); }

Result<DataStore> GetDataStore(const std::string& dir, std::vector<Factory> factories, logutil::LoggerPtr logger) {
  auto abs = EnsureDirectoryWriteable(dir);
  if (!abs) return abs.error();
  auto identity = DirectoryIdentity(*abs);
  if (!identity) return identity.error();
  DataStore s;
  s.dir_path_ = *abs;
  s.dir_lock_ = dirLock(*identity);
  s.logger_ = logger ? std::move(logger) : logutil::DiscardLogger();
  s.factories_ = std::move(factories);
  return s;
}

// lockedFileOperation runs op(record path) under the directory's in-process
// lock and the key's lock file, waiting for the lock file as long as another
// live process holds it (100 ms, doubling to 1.6 s, without limit). A wait
// longer than kSlowLockWait is logged once, naming the lock file and its
// holder, so that a stuck holder can be found.
template <class Op>
Error DataStore::lockedFileOperation(const std::string& key, Op op) const {
  const std::string base = dir_path_ + "/" + EncodeKey(key);
  std::lock_guard<std::mutex> in_process(*dir_lock_);
  auto lf = LockFile::New(base + ".lock");
  if (!lf) {
    logger_->Printf("lockfile.New() failed %v\n", lf.error());
    return lf.error();
  }
  auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstRetryDelay);
  const auto started = std::chrono::steady_clock::now();
  bool reported = false;
  for (;;) {
    Error err = lf->TryLock();
    if (!err) break;
    if (!IsTemporaryLockError(err)) {
      logger_->Printf("lf.TryLock() failed %v [%T]\n", err, err);
      return err;
    }
    if (!reported && std::chrono::steady_clock::now() - started >= kSlowLockWait) {
      logger_->Printf("Still waiting for lock file %s held by process %d\n", lf->Path(), lf->Holder());
      reported = true;
    }
    std::this_thread::sleep_for(delay);
    delay = std::min<std::chrono::milliseconds>(delay * 2, kMaxRetryDelay);
  }
  Error result = op(base + ".json");
  (void)lf->Unlock();  // a failed release leaves a stale lock that the next taker removes
  return result;
}

Result<StorableDataPtr> DataStore::decode(std::string_view content) const {
  // The record is handed on re-serialised, which walks it recursively:
  // refuse nesting that would exhaust the stack.
  if (Error err = brokerapiclient::CheckJSONDepth(content)) return err;
  json doc;
  try {
    doc = json::parse(content);
  } catch (const json::exception& e) {
    return NewError(e.what());
  }
  if (doc.is_null()) return ErrEntryNil;
  if (!doc.is_object()) return Errorf("json: cannot unmarshal %s into the record envelope", std::string(doc.type_name()));
  int64_t version = 0;
  if (auto v = doc.find("version"); v != doc.end() && !v->is_null()) {
    if (!v->is_number_integer()) return NewError("json: record envelope \"version\" is not an integer");
    version = v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX) ? INT64_MAX : v->get<int64_t>();
  }
  auto data = doc.find("data");
  if (data == doc.end() || data->is_null()) return ErrEntryNil;
  if (version < 1 || version > int64_t(factories_.size())) return ErrVersionUnsupported;
  auto record = factories_[size_t(version - 1)]();
  if (!record) return record.error();
  if (Error err = (*record)->UnmarshalJSON(data->dump(-1, ' ', false, json::error_handler_t::replace))) return err;
  return *record;
}

// readRecord reads and decodes a record file; `log` selects the
// diagnostics of a plain read.
Result<StorableDataPtr> DataStore::readRecord(const std::string& path, bool log) const {
  bool opened = false;
  auto content = ReadWholeFile(path, &opened);
  if (!opened) {
    Error err = content.error();
    if (ErrnoOf(err) == ENOENT) {
      if (log) logger_->Printf("Error opening file: %s , entry won't be set.\n", err);
      return ErrKeyNotPresent;
    }
    if (log) logger_->Printf("Failed to open file '%s': %s.\n", path, err);
    return err;
  }
  if (!content) {
    if (log) logger_->Printf("Failed to read data from file: %s", content.error());
    return ErrKeyNotPresent;
  }
  return decode(*content);
}

// writeRecord replaces the record file atomically: the envelope goes to a
// new temporary file in the same directory, is flushed to disk and moved
// over the record (WriteFileAtomically).
Error DataStore::writeRecord(const std::string& key, const std::string& path, const StorableData& record) const {
  std::string envelope = "{\"version\":" + std::to_string(factories_.size()) + ",\"data\":" + record.MarshalJSON() + "}";
  removeLeftoverTemps(dir_path_, EncodeKey(key));
  std::string tmp = path + "." + RandomSuffix() + kTempSuffix;
  bool created = false;
  Error err = WriteFileAtomically(dir_path_, tmp, path, envelope, &created);
  if (err && !created) logger_->Printf("Failed to open file '%s': %s.\n", path, err);
  return err;
}

Result<StorableDataPtr> DataStore::Get(const std::string& key) const {
  if (key.empty()) return ErrEmptyKey;
  Result<StorableDataPtr> out = ErrKeyNotPresent;
  Error err = lockedFileOperation(key, [&](const std::string& path) {
    out = readRecord(path, true);
    return Error();
  });
  if (err) return err;
  return out;
}

Error DataStore::Set(const std::string& key, const Validator& validator, const StorableData& record) const {
  if (key.empty()) return ErrEmptyKey;
  return lockedFileOperation(key, [&](const std::string& path) -> Error {
    if (validator) {
      auto current = readRecord(path, false);
      if (!validator(current ? *current : nullptr)) return ErrTransactionFailed;
    }
    return writeRecord(key, path, record);
  });
}

}  // namespace ostra::storage

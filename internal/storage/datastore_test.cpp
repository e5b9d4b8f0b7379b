// The locked JSON data store: files, envelope, validators, locks and
// store directories.
#include "internal/storage/datastore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "internal/storage/directory.h"
#include "internal/storage/records.h"
#include "internal/storage/stores.h"
#include "internal/storage/testing/processes.h"
#include "internal/storage/testing/store_fixture.h"

namespace ostra::storage {
namespace {

using namespace std::chrono_literals;
using ostra::testing::Child;

// Builds a store with a single factory, so the current version is 1 and any envelope version other
// than 1 is out of range.
class DataStoreTest : public ostra::testing::StoreTest {
 protected:
  DataStore store() {
    auto s = GetDataStore(dir_, {v1Factory}, logger_);
    EXPECT_TRUE(s.ok()) << s.error().Text();
    return *s;
  }
  static jsonV1RelayEntry relay(std::string token) {
    jsonV1RelayEntry r;
    r.token = std::move(token);
    return r;
  }
  // A record of any type other than jsonV1RelayEntry yields the "<other type>" text, so a wrong
  // record type fails the comparison instead of crashing the test.
  static std::string tokenOf(const Result<StorableDataPtr>& r) {
    auto* e = dynamic_cast<const jsonV1RelayEntry*>(r->get());
    return e ? e->token : "<other type>";
  }
};

TEST_F(DataStoreTest, SetCreatesPrivateRecordAndGetReadsIt) {
  DataStore s = store();
  ASSERT_FALSE(s.Set("abconfig", nullptr, relay("t1")));
  // One key leaves exactly one file: its lock and its temporary record are gone once Set returns.
  EXPECT_EQ(Listing(), std::vector<std::string>{"YWJjb25maWc.json"});  // no lock or temporary file left
  EXPECT_EQ(ReadFile(dir_ + "/YWJjb25maWc.json"), R"({"version":1,"data":{"token":"t1"}})");
  // The record is private to the owner, and so is the store directory.
  EXPECT_EQ(Mode(dir_ + "/YWJjb25maWc.json"), 0600);
  EXPECT_EQ(Mode(dir_), 0700);
  auto got = s.Get("abconfig");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(tokenOf(got), "t1");
  ASSERT_FALSE(s.Set("keys", nullptr, relay("t2")));
  EXPECT_TRUE(Exists(dir_ + "/a2V5cw.json"));
}

TEST_F(DataStoreTest, MissingAndEmptyKeys) {
  DataStore s = store();
  EXPECT_TRUE(Is(s.Get("never").error(), ErrKeyNotPresent));
  EXPECT_TRUE(lines_->Contains("Error opening file: open " + dir_ + "/bmV2ZXI.json: no such file or directory , entry won't be set."));
  // Neither a lock file nor an empty record remains after a failed read.
  EXPECT_TRUE(Listing().empty());
  // An empty key fails with ErrEmptyKey on both read and write.
  EXPECT_TRUE(Is(s.Get("").error(), ErrEmptyKey));
  EXPECT_TRUE(Is(s.Set("", nullptr, relay("x")), ErrEmptyKey));
  // Nothing is written beside the store directory.
  EXPECT_FALSE(Exists(dir_ + ".json"));
  EXPECT_FALSE(Exists(dir_ + ".lock"));
}

TEST_F(DataStoreTest, KeysNeverReachTheFileSystemUnencoded) {
  DataStore s = store();
  // The keys hold path separators, a dot-dot component, a colon, an embedded NUL and invalid
  // UTF-8; each one must land in its own encoded file inside dir_.
  for (std::string key : std::vector<std::string>{"../escape", "a/b", "relay.example.com:8443", std::string("nul\0byte", 8), "\xff\xfe"}) {
    ASSERT_FALSE(s.Set(key, nullptr, relay(key))) << key;
    // The invalid UTF-8 key is written fine, but its token comes back with each bad byte replaced
    // by U+FFFD (EF BF BD), so only that key expects a different value.
    EXPECT_EQ(tokenOf(s.Get(key)), std::string(key) == "\xff\xfe" ? "\xef\xbf\xbd\xef\xbf\xbd" : key);
  }
  EXPECT_FALSE(Exists(root_ + "/escape.json"));
  // Five keys give five files: none collided and nothing else was left behind.
  EXPECT_EQ(Listing().size(), 5u);
}

TEST_F(DataStoreTest, EnvelopeRules) {
  DataStore s = store();
  struct Case {
    std::string content;
    Error want;          // a sentinel, or empty for "some parse error"
    bool ok = false;
  };
  // Key order and extra fields do not matter. A missing version is reported like an out-of-range
  // one, and a missing or null "data" gives ErrEntryNil.
  const Case cases[] = {
      {R"({"version":1,"data":{"token":"x"}})", Error(), true},
      {R"({"data":{"token":"x"},"version":1,"extra":true})", Error(), true},
      {R"({"version":2,"data":{"token":"x"}})", ErrVersionUnsupported},
      {R"({"version":0,"data":{"token":"x"}})", ErrVersionUnsupported},
      {R"({"data":{"token":"x"}})", ErrVersionUnsupported},
      {R"({"version":1})", ErrEntryNil},
      {R"({"version":1,"data":null})", ErrEntryNil},
      {"null", ErrEntryNil},
      {"", Error()},
      {"[1]", Error()},
      {R"({"version":"1","data":{}})", Error()},
      {R"({"version":1,"data":{"token":5}})", Error()},
      {R"({"version":1,"data":{"tok)", Error()},
  };
  for (const auto& c : cases) {
    WriteFile(dir_ + "/" + EncodeKey("k") + ".json", c.content);
    auto got = s.Get("k");
    EXPECT_EQ(got.ok(), c.ok) << c.content;
    if (c.ok) {
      EXPECT_EQ(tokenOf(got), "x");
    } else if (c.want) {
      EXPECT_TRUE(Is(got.error(), c.want)) << c.content << ": " << got.error().Text();
    } else {
      // A case with no sentinel only checks that the file was found and then refused, not which
      // parse error was given.
      EXPECT_FALSE(Is(got.error(), ErrKeyNotPresent)) << c.content;
    }
  }
}

TEST_F(DataStoreTest, Validators) {
  DataStore s = store();
  const std::string path = dir_ + "/" + EncodeKey("k") + ".json";
  // A refusing validator leaves the file byte for byte.
  WriteFile(path, R"({ "version": 1, "data": {"token": "old"} })");
  bool saw_record = false;
  // The validator sees the record parsed from the current file, so saw_record is true.
  Error err = s.Set("k", [&](const StorableDataPtr& cur) {
    saw_record = cur != nullptr;
    return false;
  }, relay("new"));
  EXPECT_TRUE(Is(err, ErrTransactionFailed));
  EXPECT_EQ(err.Text(), "Transaction failed: retry");
  EXPECT_TRUE(saw_record);
  // The original spacing survives, which proves the file was not rewritten.
  EXPECT_EQ(ReadFile(path), R"({ "version": 1, "data": {"token": "old"} })");
  // Empty or missing files give the validator no record.
  for (bool create : {true, false}) {
    // An empty file and a missing file both pass null to the validator, and the write then goes
    // ahead.
    if (create) WriteFile(path, "");
    else unlink(path.c_str());
    bool got_null = false;
    EXPECT_FALSE(s.Set("k", [&](const StorableDataPtr& cur) {
      got_null = cur == nullptr;
      return true;
    }, relay("fresh")));
    EXPECT_TRUE(got_null);
    EXPECT_EQ(tokenOf(s.Get("k")), "fresh");
  }
}

TEST_F(DataStoreTest, LeftoverTemporaryRecordsAreRemovedByTheNextWrite) {
  DataStore s = store();
  const std::string leftover = dir_ + "/" + EncodeKey("k") + ".json.0123456789abcdef.tmp";
  const std::string other = dir_ + "/" + EncodeKey("other") + ".json.0123456789abcdef.tmp";
  WriteFile(leftover, "{\"version\":1,\"da");
  WriteFile(other, "x");
  // Lock temporaries: one left by a crash a while ago, one of a process
  // taking the lock right now.
  const std::string old_lock_temp = dir_ + "/" + EncodeKey("k") + ".lock.00112233445566ff";
  const std::string new_lock_temp = dir_ + "/" + EncodeKey("k") + ".lock.ffeeddccbbaa9988";
  WriteFile(old_lock_temp, "123\n");
  WriteFile(new_lock_temp, "456\n");
  // The access time is left alone (UTIME_OMIT) and the modification time is set 600 s back, so
  // only this lock temporary counts as left over from a crash.
  struct timespec old_times[2] = {{0, UTIME_OMIT}, {time(nullptr) - 600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, old_lock_temp.c_str(), old_times, 0), 0);
  ASSERT_FALSE(s.Set("k", nullptr, relay("v")));
  EXPECT_FALSE(Exists(leftover));
  EXPECT_TRUE(Exists(other));  // another key's files are left to that key's writers
  EXPECT_FALSE(Exists(old_lock_temp));
  // The recent lock temporary is kept, because a process taking the lock may be using it right
  // now.
  EXPECT_TRUE(Exists(new_lock_temp));
}

TEST_F(DataStoreTest, DeeplyNestedRecordIsRefusedWithoutCrashing) {
  DataStore s = store();
  ASSERT_FALSE(s.Set("k", nullptr, relay("v")));
  const std::string path = dir_ + "/" + EncodeKey("k") + ".json";
  // 200,000 levels: re-serialising it would overflow the stack.
  WriteFile(path, "{\"version\":1,\"data\":" + std::string(200000, '[') + std::string(200000, ']') + "}");
  auto got = s.Get("k");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "exceeded max depth");
  // Nesting inside strings does not count.
  WriteFile(path, "{\"version\":1,\"data\":{\"token\":\"" + std::string(5000, '[') + "\"}}");
  EXPECT_EQ(tokenOf(s.Get("k")), std::string(5000, '['));
}

TEST_F(DataStoreTest, WaitsForALiveHolderAndTakesOverADeadOne) {
  DataStore s = store();
  ASSERT_FALSE(s.Set("k", nullptr, relay("v")));
  const std::string lock = dir_ + "/" + EncodeKey("k") + ".lock";
  Child sleeper = Child::Start({"/bin/sleep", "60"});
  // The lock names a live process, so Get must wait instead of taking the lock over.
  WriteFile(lock, std::to_string(sleeper.pid()) + "\n");
  auto pending = std::async(std::launch::async, [&] { return s.Get("k"); });
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);  // still waiting for the holder
  // A long wait is reported once, naming the lock file and its holder.
  const std::string report =
      "Still waiting for lock file " + lock + " held by process " + std::to_string(sleeper.pid());
  EXPECT_FALSE(lines_->Contains(report));
  // The report appears only after kSlowLockWait; the extra 2 s give the waiting thread time to log
  // it.
  std::this_thread::sleep_for(kSlowLockWait + 2s);
  EXPECT_TRUE(lines_->Contains(report));
  // Once the holder is dead, its lock is stale and the waiting Get takes it over, reads the record
  // and removes the lock.
  sleeper.Kill(SIGKILL);
  ASSERT_TRUE(sleeper.Wait(10s).has_value());
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(tokenOf(pending.get()), "v");
  EXPECT_FALSE(Exists(lock));
}

TEST_F(DataStoreTest, ThreadsOfOneProcessExcludeEachOther) {
  auto relay_store = GetRelayDataStore(dir_, logger_);
  ASSERT_TRUE(relay_store.ok());
  ASSERT_FALSE(relay_store->SetToken("counter", "0"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      // done counts only successful writes: SetTokenSafe returns an error when the counter changed
      // since it was read, and that case is retried. So 4 threads times 50 writes reach exactly
      // 200 only if no update is lost.
      for (int done = 0; done < 50;) {
        // A store per use, as callers do; all share the directory's lock.
        auto s = GetRelayDataStore(root_ + "/./store", logger_);
        auto cur = s->GetToken("counter");
        if (s->SetTokenSafe("counter", *cur, std::to_string(std::stoi(*cur) + 1))) continue;
        done++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(*relay_store->GetToken("counter"), "200");
}

class DirectoryTest : public ostra::testing::StoreTest {};

TEST_F(DirectoryTest, EnsureDirectoryWriteable) {
  EXPECT_TRUE(Is(EnsureDirectoryWriteable("").error(), ErrInvalidPath));
  // Missing parents are created private; an existing directory is made private.
  auto made = EnsureDirectoryWriteable(root_ + "/a/b/../c/");
  ASSERT_TRUE(made.ok()) << made.error().Text();
  EXPECT_EQ(*made, root_ + "/a/c");
  EXPECT_EQ(Mode(root_ + "/a"), 0700);
  EXPECT_EQ(Mode(root_ + "/a/c"), 0700);
  // A looser mode set by hand is put back to 0700 when the directory is ensured again.
  chmod((root_ + "/a/c").c_str(), 0755);
  ASSERT_TRUE(EnsureDirectoryWriteable(root_ + "/a/c").ok());
  EXPECT_EQ(Mode(root_ + "/a/c"), 0700);
  WriteFile(root_ + "/file", "x");
  EXPECT_EQ(EnsureDirectoryWriteable(root_ + "/file").error().Text(), "File exists at data store directory path");
  EXPECT_EQ(GetDataStore(root_ + "/file", {v1Factory}, nullptr).error().Text(),
            "File exists at data store directory path");
  // A path under a regular file fails in stat with ENOTDIR, not in mkdir.
  EXPECT_EQ(EnsureDirectoryWriteable(root_ + "/file/sub").error().Text(), "stat " + root_ + "/file/sub: not a directory");
  char* cwd = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(root_.c_str()), 0);
  auto rel = EnsureDirectoryWriteable("rel");
  // The working directory is restored before the result is checked, so a failed check cannot leave
  // later tests in root_.
  EXPECT_EQ(chdir(cwd), 0);
  free(cwd);
  ASSERT_TRUE(rel.ok());
  EXPECT_EQ(*rel, root_ + "/rel");
}

TEST_F(DirectoryTest, GetUserStorageDirectory) {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  // The three variables are saved and restored at the end, because each case overwrites or unsets
  // them.
  for (const char* n : {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME"}) {
    const char* v = getenv(n);
    saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
  }
  auto set = [](const char* n, const char* v) {
    if (v) setenv(n, v, 1);
    else unsetenv(n);
  };
  struct Case {
    const char *local, *xdg, *home;
    std::string want;
  };
  // LOCALAPPDATA wins over XDG_DATA_HOME, which wins over HOME. An empty value counts as unset, a
  // trailing slash is not doubled, and with none of the three set the call fails.
  const Case cases[] = {
      {"/l", "/x", "/h", "/l/.ostralink/config"},
      {nullptr, "/x", "/h", "/x/.ostralink/config"},
      {"", "/x/", "/h", "/x/.ostralink/config"},
      {nullptr, nullptr, "/h", "/h/.local/share/.ostralink/config"},
      {nullptr, "", "/h", "/h/.local/share/.ostralink/config"},
      {nullptr, nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    set("LOCALAPPDATA", c.local);
    set("XDG_DATA_HOME", c.xdg);
    set("HOME", c.home);
    auto got = GetUserStorageDirectory({".ostralink", "config"});
    if (c.want.empty()) {
      EXPECT_TRUE(Is(got.error(), ErrInvalidPath));
    } else {
      EXPECT_EQ(got.ok() ? *got : got.error().Text(), c.want);
    }
  }
  for (const auto& [n, v] : saved) set(n.c_str(), v ? v->c_str() : nullptr);
}

}  // namespace
}  // namespace ostra::storage

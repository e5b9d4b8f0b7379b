// The data store core on every system: the stored bytes and file names
// (a store written on one system reads on the other), replacement of
// existing records, missing keys, stale lock files and leftover temporaries.
#include <algorithm>

#include "internal/storage/datastore.h"
#include "internal/storage/lockfile.h"
#include "internal/storage/testing/core_fixture.h"

namespace ostra::storage {
namespace {

using namespace std::chrono_literals;
using ostra::testing::Token;
using ostra::testing::TokenOf;

class DataStoreCoreTest : public ostra::testing::CoreStoreTest {};

TEST_F(DataStoreCoreTest, StoredBytesAndNamesAreTheSameOnEverySystem) {
  DataStore s = Store();
  ASSERT_FALSE(s.Set("abconfig", nullptr, Token("t1")));
  EXPECT_EQ(Listing(), std::vector<std::string>{"YWJjb25maWc.json"});  // no lock or temporary file left
  EXPECT_EQ(ReadFile(InStore("YWJjb25maWc.json")), R"({"version":1,"data":{"token":"t1"}})");
  // A second write replaces the existing record whole.
  ASSERT_FALSE(s.Set("abconfig", nullptr, Token("t2")));
  EXPECT_EQ(ReadFile(InStore("YWJjb25maWc.json")), R"({"version":1,"data":{"token":"t2"}})");
  EXPECT_EQ(Listing(), std::vector<std::string>{"YWJjb25maWc.json"});
  // A record written elsewhere, under the name its key encodes to.
  WriteFile(InStore("cmVsYXkuZXhhbXBsZS5jb206ODQ0Mw.json"), R"({"version":1,"data":{"token":"elsewhere"}})");
  EXPECT_EQ(TokenOf(s.Get("relay.example.com:8443")), "elsewhere");
}

TEST_F(DataStoreCoreTest, MissingKeyIsReportedAndCreatesNothing) {
  DataStore s = Store();
  EXPECT_TRUE(Is(s.Get("never").error(), ErrKeyNotPresent));
  EXPECT_TRUE(lines_->Contains("Error opening file: open " + s.DirPath() + "/bmV2ZXI.json: no such file or directory , entry won't be set."));
  EXPECT_TRUE(Listing().empty());
}

TEST_F(DataStoreCoreTest, StaleLockFilesAreTakenOverAtOnce) {
  std::filesystem::create_directories(dir_);
  const std::string path = InStore("k.lock");
  const int self = OwnPid();
  for (std::string content : {std::string("junk\n"), std::string(""), std::string("-3\n"), std::string("0\n"),
                              std::to_string(self) + "\n"}) {
    WriteFile(path, content);
    auto lf = LockFile::New(path);
    ASSERT_TRUE(lf.ok());
    // Taken in this one attempt: no "try again later".
    Error err = lf->TryLock();
    ASSERT_FALSE(err) << content << ": " << err.Text();
    EXPECT_EQ(ReadFile(path), std::to_string(self) + "\n") << content;
    EXPECT_FALSE(lf->Unlock()) << content;
  }
  // Through the store: the record is written and no lock is left.
  WriteFile(InStore(EncodeKey("k") + ".lock"), "junk\n");
  DataStore s = Store();
  ASSERT_FALSE(s.Set("k", nullptr, Token("v")));
  EXPECT_EQ(TokenOf(s.Get("k")), "v");
  EXPECT_EQ(Listing(), std::vector<std::string>{EncodeKey("k") + ".json"});
}

TEST_F(DataStoreCoreTest, LockFileTakeAndRelease) {
  for (std::string relative : {"relative.lock", "dir/k.lock", ""}) {
    EXPECT_TRUE(Is(LockFile::New(relative).error(), ErrNeedAbsPath)) << relative;
  }
  std::filesystem::create_directories(dir_);
  auto lf = LockFile::New(InStore("k.lock"));
  ASSERT_TRUE(lf.ok());
  ASSERT_FALSE(lf->TryLock());
  EXPECT_EQ(ReadFile(InStore("k.lock")), std::to_string(lf->Holder()) + "\n");
  EXPECT_EQ(Listing(), std::vector<std::string>{"k.lock"});  // the temporary is gone
  EXPECT_FALSE(lf->Unlock());
  EXPECT_FALSE(Exists(InStore("k.lock")));
  EXPECT_TRUE(Is(lf->Unlock(), ErrRogueDeletion));
  EXPECT_EQ(lf->Holder(), 0);
}

TEST_F(DataStoreCoreTest, LeftoverTemporariesOfTheKeyAreRemovedByItsNextWrite) {
  DataStore s = Store();
  const std::string key = EncodeKey("k");
  const std::string leftover = InStore(key + ".json.0123456789abcdef.tmp");
  const std::string other = InStore(EncodeKey("other") + ".json.0123456789abcdef.tmp");
  const std::string old_lock_temp = InStore(key + ".lock.00112233445566ff");
  const std::string new_lock_temp = InStore(key + ".lock.ffeeddccbbaa9988");
  WriteFile(leftover, "{\"version\":1,\"da");
  WriteFile(other, "x");
  WriteFile(old_lock_temp, "123\n");
  WriteFile(new_lock_temp, "456\n");
  std::filesystem::last_write_time(old_lock_temp, std::filesystem::file_time_type::clock::now() - 10min);
  ASSERT_FALSE(s.Set("k", nullptr, Token("v")));
  EXPECT_FALSE(Exists(leftover));
  EXPECT_TRUE(Exists(other));  // another key's files are left to that key's writers
  EXPECT_FALSE(Exists(old_lock_temp));
  EXPECT_TRUE(Exists(new_lock_temp));  // a taker may be using it right now
}

}  // namespace
}  // namespace ostra::storage

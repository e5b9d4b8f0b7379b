// Lock files and process liveness, with real processes.
#include "internal/storage/lockfile.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/storage/process.h"
#include "internal/storage/testing/processes.h"
#include "internal/storage/testing/store_fixture.h"

namespace ostra::storage {
namespace {

using namespace std::chrono_literals;
using ostra::testing::Child;

class LockFileTest : public ostra::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    mkdir(dir_.c_str(), 0700);
    path_ = dir_ + "/k.lock";
  }
  // deadPid returns the id of a process that has ended and been reaped.
  static int deadPid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
  }
  std::string path_;
};

TEST_F(LockFileTest, ProcessRunning) {
  EXPECT_TRUE(*ProcessRunning(getpid()));
  EXPECT_TRUE(*ProcessRunning(1));  // another user's process counts as running
  EXPECT_FALSE(*ProcessRunning(deadPid()));
  EXPECT_FALSE(ProcessRunning(0).ok());
  EXPECT_FALSE(ProcessRunning(-4).ok());
}

TEST_F(LockFileTest, TakeAndRelease) {
  EXPECT_TRUE(Is(LockFile::New("relative.lock").error(), ErrNeedAbsPath));
  auto lf = LockFile::New(path_);
  ASSERT_TRUE(lf.ok());
  ASSERT_FALSE(lf->TryLock());
  EXPECT_EQ(ReadFile(path_), std::to_string(getpid()) + "\n");
  EXPECT_EQ(Listing(), std::vector<std::string>{"k.lock"});  // no temporary file left
  EXPECT_FALSE(lf->Unlock());
  EXPECT_FALSE(Exists(path_));
  EXPECT_TRUE(Is(lf->Unlock(), ErrRogueDeletion));
}

TEST_F(LockFileTest, StaleLockFilesAreTakenOver) {
  for (std::string content : {std::to_string(deadPid()) + "\n", std::string("junk\n"), std::string(""),
                              std::string("-3\n"), std::to_string(getpid()) + "\n"}) {
    WriteFile(path_, content);
    auto lf = LockFile::New(path_);
    EXPECT_FALSE(lf->TryLock()) << content;
    EXPECT_EQ(ReadFile(path_), std::to_string(getpid()) + "\n");
    EXPECT_FALSE(lf->Unlock());
  }
}

TEST_F(LockFileTest, LiveHolderMakesItBusyAndReleaseChecksTheOwner) {
  Child sleeper = Child::Start({"/bin/sleep", "30"});
  WriteFile(path_, std::to_string(sleeper.pid()) + "\n");
  auto lf = LockFile::New(path_);
  Error err = lf->TryLock();
  EXPECT_TRUE(Is(err, ErrBusy));
  EXPECT_TRUE(IsTemporaryLockError(err));
  // Release refuses a lock file that names another process and leaves it.
  EXPECT_TRUE(Is(lf->Unlock(), ErrRogueDeletion));
  EXPECT_TRUE(Exists(path_));
  sleeper.Kill(SIGKILL);
  ASSERT_TRUE(sleeper.Wait(10s).has_value());
  EXPECT_FALSE(lf->TryLock());  // gone, and reaped: stale
}

}  // namespace
}  // namespace ostra::storage

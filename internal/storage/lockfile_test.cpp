// Lock files and process liveness, with real processes.
#include "internal/storage/lockfile.h"

#include <signal.h>
#include <sys/stat.h>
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

// OtherUsersProcess is a live process of another user: as root a child
// that drops to "nobody"; otherwise process 1 when it is not ours.
class OtherUsersProcess {
 public:
  OtherUsersProcess() {
    if (geteuid() != 0) {
      struct stat st;
      if (stat("/proc/1", &st) == 0 && st.st_uid != geteuid()) pid_ = 1;
      return;
    }
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_t pid = fork();
    if (pid == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
      (void)!write(ready[1], "x", 1);
      for (;;) pause();
    }
    close(ready[1]);
    char c;
    if (pid > 0 && read(ready[0], &c, 1) == 1) pid_ = child_ = pid;
    close(ready[0]);
  }
  ~OtherUsersProcess() {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
  }
  int pid() const { return pid_; }

 private:
  int pid_ = 0;
  pid_t child_ = 0;
};

TEST_F(LockFileTest, ProcessRunning) {
  EXPECT_TRUE(*ProcessRunning(getpid()));
  EXPECT_FALSE(*ProcessRunning(deadPid()));
  EXPECT_FALSE(ProcessRunning(0).ok());
  EXPECT_FALSE(ProcessRunning(-4).ok());
  // The stores are per user: another user's process holds nothing of ours.
  OtherUsersProcess other;
  ASSERT_GT(other.pid(), 0) << "no process of another user to test with";
  EXPECT_FALSE(*ProcessRunning(other.pid()));
}

TEST_F(LockFileTest, LockNamingAnotherUsersProcessIsTakenOver) {
  // A crash left the lock; after a reboot its id belongs to someone else.
  OtherUsersProcess other;
  ASSERT_GT(other.pid(), 0) << "no process of another user to test with";
  WriteFile(path_, std::to_string(other.pid()) + "\n");
  auto lf = LockFile::New(path_);
  ASSERT_FALSE(lf->TryLock());
  EXPECT_EQ(ReadFile(path_), std::to_string(getpid()) + "\n");
  EXPECT_EQ(lf->Holder(), getpid());
  EXPECT_FALSE(lf->Unlock());
  EXPECT_EQ(lf->Holder(), 0);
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

// The stop event with real files and real inotify in a temporary runtime
// directory, owned by the test's own account in place of root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "internal/base/oserror.h"
#include "internal/shutdown/stopevent.h"
#include "tests/support/process.h"

namespace ostra::shutdown {
namespace {

using namespace std::chrono_literals;

// Lines keeps all text the waiter's logger writes. Write and text() take the same mutex, so the
// test can read the log while another thread may still be writing.
class Lines final : public logutil::Writer {
 public:
  // Appends and always reports success, so the logger never sees a failed write.
  Error Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_ += bytes;
    return {};
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Watched is one started waiter with what it reported.
struct Watched {
  // Shared with the logger built in Start, so the log stays readable after the waiter is reset.
  std::shared_ptr<Lines> log = std::make_shared<Lines>();
  std::promise<Error> result;
  // Taken once at construction, before any callback can run: a promise hands out its future only
  // once.
  std::future<Error> done = result.get_future();
  std::unique_ptr<StopWaiter> waiter;

  // Polls without consuming the result, so done.get() still returns the Error. FiredWithin(0ms)
  // checks only whether the callback has already run.
  bool FiredWithin(std::chrono::milliseconds d) { return done.wait_for(d) == std::future_status::ready; }
};

class StopEvent : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary directory. owner is the effective uid, so files this test
  // creates pass the owner checks.
  void SetUp() override { options.path = dir.path() + "/" + kEventFileName; options.owner = ::geteuid(); }

  // Start runs a waiter whose callback fulfils this Watched's promise. The lambda holds a raw
  // pointer to the heap object, which keeps its address when the unique_ptr is moved out to the
  // test. On failure it records a non-fatal failure and returns null, so the caller's ASSERT_TRUE
  // ends the test.
  std::unique_ptr<Watched> Start() {
    auto w = std::make_unique<Watched>();
    auto logger = std::make_shared<logutil::Logger>(w->log, "", 0);
    auto r = StartWaiter(options, logger, [p = w.get()](Error err) { p->result.set_value(err); });
    if (!r) {
      ADD_FAILURE() << "StartWaiter: " << r.error().Text();
      return nullptr;
    }
    w->waiter = std::move(r.value());
    return w;
  }

  // A missing file reads as an empty string.
  std::string Content() {
    std::ifstream in(options.path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::TempDir dir;
  StopEventOptions options;
};

TEST_F(StopEvent, CreatesOwnerOnlyWritableFileAtGenerationZeroAndKeepsAValidOne) {
  ASSERT_FALSE(CreateStopEvent(options));
  struct stat st {};
  ASSERT_EQ(::stat(options.path.c_str(), &st), 0);
  // The generation is written as 20 zero-padded digits and a newline.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, options.owner);
  EXPECT_EQ(Content(), "00000000000000000000\n");

  std::ofstream(options.path) << "00000000000000000005\n";
  // A file that passes the checks keeps its counter: 5 stays 5.
  ASSERT_FALSE(CreateStopEvent(options));
  EXPECT_EQ(Content(), "00000000000000000005\n");  // kept: waiters stay attached

  ::chmod(options.path.c_str(), 0666);
  // After chmod 0666 the file fails the owner-only check. Create replaces it with mode 0644 at
  // generation zero.
  ASSERT_FALSE(CreateStopEvent(options));
  ASSERT_EQ(::stat(options.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // an untrusted file is replaced
  EXPECT_EQ(Content(), "00000000000000000000\n");
}

TEST_F(StopEvent, SignalFiresAWaiterAndLogsOnce) {
  ASSERT_FALSE(CreateStopEvent(options));
  auto w = Start();
  ASSERT_TRUE(w);
  // StopTCP raises the counter from 0 to 1, and the callback receives a null Error.
  ASSERT_FALSE(StopTCP(options));
  ASSERT_TRUE(w->FiredWithin(10s));
  EXPECT_FALSE(w->done.get());
  EXPECT_TRUE(w->waiter->Fired());
  EXPECT_EQ(w->log->text(), "Received shutdown event\n");
  EXPECT_EQ(Content(), "00000000000000000001\n");
  w->waiter->Stop();  // after firing, Stop only joins
}

TEST_F(StopEvent, TwoWaitersBothFire) {
  ASSERT_FALSE(CreateStopEvent(options));
  auto a = Start(), b = Start();
  ASSERT_TRUE(a && b);
  ASSERT_FALSE(StopTCP(options));
  EXPECT_TRUE(a->FiredWithin(10s));
  EXPECT_TRUE(b->FiredWithin(10s));
}

TEST_F(StopEvent, AnEarlierSignalIsNotALastingFlag) {
  // The counter starts at 7. The first signal makes it 8 and the second makes it 9, as checked at
  // the end.
  std::ofstream(options.path) << "00000000000000000007\n";
  ::chmod(options.path.c_str(), 0644);
  auto first = Start();
  ASSERT_TRUE(first);
  ASSERT_FALSE(StopTCP(options));
  ASSERT_TRUE(first->FiredWithin(10s));

  // A proxy started after that signal keeps running until the next one.
  auto later = Start();
  ASSERT_TRUE(later);
  // A waiter started at generation 8 fires only on a later change, not on any nonzero count. The
  // 300 ms wait shows only that it stayed quiet during that window.
  EXPECT_FALSE(later->FiredWithin(300ms));
  EXPECT_FALSE(later->waiter->Fired());
  ASSERT_FALSE(StopTCP(options));
  EXPECT_TRUE(later->FiredWithin(10s));
  EXPECT_EQ(Content(), "00000000000000000009\n");
}

TEST_F(StopEvent, StopEndsTheWaiterWithoutFiringAndReleasesItsClaim) {
  ASSERT_FALSE(CreateStopEvent(options));
  auto w = Start();
  ASSERT_TRUE(w);
  // Stopping before any signal must not run the callback. Both the immediate poll and the poll
  // after reset below show this.
  w->waiter->Stop();
  EXPECT_FALSE(w->waiter->Fired());
  EXPECT_FALSE(w->FiredWithin(0ms));

  // Nobody waits now: the signal is refused as when no proxy runs, and not sent.
  Error err = StopTCP(options);
  EXPECT_EQ(err.Text(), "cannot get shutdown event: cannot open event: no TCP proxy is waiting on " + options.path);
  // The refusal is classed as a not-exist error, and the counter stays at zero.
  EXPECT_TRUE(IsNotExist(err));
  EXPECT_EQ(Content(), "00000000000000000000\n");
  w->waiter.reset();
  EXPECT_FALSE(w->FiredWithin(0ms));
}

// A waiter whose wait failed will never stop its proxy: it must not go on
// counting as a waiter.
TEST_F(StopEvent, AWaitThatFailsGivesUpItsClaim) {
  ASSERT_FALSE(CreateStopEvent(options));
  auto w = Start();
  ASSERT_TRUE(w);
  // Making the watched file writable by others makes the running waiter's wait fail. Its callback
  // then receives a non-null error.
  ASSERT_EQ(::chmod(options.path.c_str(), 0666), 0);
  ASSERT_TRUE(w->FiredWithin(10s));
  Error failed = w->done.get();
  EXPECT_TRUE(failed);
  EXPECT_FALSE(w->waiter->Fired());
  EXPECT_NE(w->log->text().find("cannot wait on event object: "), std::string::npos) << w->log->text();

  // With the mode restored, StopTCP still finds no waiter, so the failed wait released its claim.
  ASSERT_EQ(::chmod(options.path.c_str(), 0644), 0);
  Error err = StopTCP(options);
  EXPECT_EQ(err.Text(), "cannot get shutdown event: cannot open event: no TCP proxy is waiting on " + options.path);
  EXPECT_EQ(Content(), "00000000000000000000\n");
}

// Anyone may open the 0644 file and take a read lock: only a process of the
// proxy's executable holding the lock counts as a waiting proxy.
TEST_F(StopEvent, OnlyAProcessOfTheProxyExecutableCountsAsWaiting) {
  ASSERT_FALSE(CreateStopEvent(options));
  auto w = Start();
  ASSERT_TRUE(w);
  StopEventOptions other = options;
  // The lock holder here is the test binary. Naming another executable makes StopTCP see no
  // waiting proxy and leave the counter alone.
  other.proxy_executable = "/bin/sh";  // the lock holder here is this test program
  Error err = StopTCP(other);
  EXPECT_EQ(err.Text(), "cannot get shutdown event: cannot open event: no TCP proxy is waiting on " + options.path);
  EXPECT_EQ(Content(), "00000000000000000000\n");
  EXPECT_FALSE(w->FiredWithin(100ms));

  ASSERT_FALSE(StopTCP(options));  // this program's own executable
  EXPECT_TRUE(w->FiredWithin(10s));
}

TEST_F(StopEvent, WaiterTakesTheFileWhenItAppearsAndAfterItIsReplaced) {
  // StartWaiter succeeds with no file present, while StopTCP fails with ENOENT.
  auto w = Start();  // no file yet
  ASSERT_TRUE(w);
  Error missing = StopTCP(options);
  EXPECT_EQ(missing.Text(), "cannot get shutdown event: cannot open event: open " + options.path +
                                ": no such file or directory");
  EXPECT_TRUE(IsNotExist(missing));

  ASSERT_FALSE(CreateStopEvent(options));
  // The waiter attaches on the creation event; a signal then reaches it.
  Error err;
  // The waiter attaches only after it sees the creation event, so StopTCP is retried up to 200
  // times, 10 ms apart (about 2 s), until it finds a waiter.
  for (int i = 0; i < 200; i++) {
    err = StopTCP(options);
    if (!err) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(w->FiredWithin(10s));

  // Removal and re-creation: a waiter started on the old file follows the name.
  auto next = Start();
  ASSERT_TRUE(next);
  // next was started on the old file. After unlink and re-creation it must follow the name to the
  // new file before a signal can reach it.
  ASSERT_EQ(::unlink(options.path.c_str()), 0);
  ASSERT_FALSE(CreateStopEvent(options));
  err = Error();
  for (int i = 0; i < 200; i++) {
    err = StopTCP(options);
    if (!err) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(next->FiredWithin(10s));
}

TEST_F(StopEvent, WaiterRefusesAFileOthersCouldWrite) {
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
  } cases[] = {
      {"writable by others", 0646, ::geteuid()},
      {"writable by group", 0664, ::geteuid()},
      {"another owner", 0644, ::geteuid() + 1},
  };
  for (const auto& c : cases) {
    // Each case rewrites the file and sets its mode first. Only the expected owner in the options
    // changes: geteuid()+1 makes the real owner a mismatch.
    std::ofstream(options.path) << "00000000000000000000\n";
    ASSERT_EQ(::chmod(options.path.c_str(), c.mode), 0);
    StopEventOptions o = options;
    o.owner = c.owner;
    // A refused file fails StartWaiter at once, so a no-op callback and a discarding logger are
    // enough.
    auto r = StartWaiter(o, logutil::DiscardLogger(), [](Error) {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), Sprintf("cannot open existing event object: %s is not owned by uid %d or is writable by others",
                                        options.path, c.owner))
        << c.name;
  }
}

TEST_F(StopEvent, WaitingNeedsTheRuntimeDirectoryAndAReadableCounter) {
  StopEventOptions o = options;
  // The parent directory does not exist. The error comes from watching that directory and counts
  // as not-exist.
  o.path = dir.path() + "/absent/" + kEventFileName;
  auto r = StartWaiter(o, logutil::DiscardLogger(), [](Error) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "cannot get event object: watch " + dir.path() + "/absent: no such file or directory");
  EXPECT_TRUE(IsNotExist(r.error()));

  // Content that is not a counter is refused even though the mode and owner pass.
  std::ofstream(options.path) << "stop\n";
  ::chmod(options.path.c_str(), 0644);
  r = StartWaiter(options, logutil::DiscardLogger(), [](Error) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "cannot open existing event object: " + options.path + " does not hold a generation counter");
}

TEST_F(StopEvent, OnlyTheOwnerMaySignalOrCreate) {
  ASSERT_FALSE(CreateStopEvent(options));
  auto w = Start();
  ASSERT_TRUE(w);
  StopEventOptions other = options;
  // A caller whose uid does not match the owner can neither signal nor create. The waiter stays
  // unfired and the counter stays at zero.
  other.owner = ::geteuid() + 1;
  EXPECT_EQ(StopTCP(other).Text(), "access denied, stop tcp must be run as an Administrator");
  EXPECT_TRUE(CreateStopEvent(other));
  EXPECT_FALSE(w->FiredWithin(100ms));
  EXPECT_EQ(Content(), "00000000000000000000\n");
}

}  // namespace
}  // namespace ostra::shutdown

// The main log's files: destinations, the daily roll, retention and permissions.
#include "internal/logutil/mainlog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace ostra::logutil {
namespace fs = std::filesystem;
namespace {

// mkdtemp replaces the XXXXXX with a unique suffix and creates the directory; the destructor
// removes it with everything inside.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/ostra-log-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

std::string ReadFile(const std::string& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The file is given one byte, then its access and modification times, in that order in times, are
// both set to mtime to the nanosecond. Flag 0 follows symlinks.
void Touch(const std::string& p, TimePoint mtime) {
  std::ofstream(p) << "x";
  auto secs = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
  timespec times[2] = {{secs / 1000000000, secs % 1000000000}, {secs / 1000000000, secs % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// tm_isdst = -1 leaves the daylight-saving decision to mktime, so the result is the given
// wall-clock time in the test machine's local zone.
TimePoint LocalAt(int year, int mon, int day, int h, int m, int s) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// createNewMainLogfile refuses loggers whose writer is not a MainLogWriter, so the tests build
// their loggers here.
LoggerPtr MainLogger(Clock* clock = nullptr) {
  return std::make_shared<Logger>(std::make_shared<MainLogWriter>(), "", Logger::kMainFlags, clock);
}

TEST(MainLog, DatedNamesUseLocalTime) {
  // The name is two-digit year, month and day, then hour, minute and second, all in local time.
  // The third case expects mode 3 to be named "invalid".
  EXPECT_EQ(mainLogFilename(config::kRunModeTCP, LocalAt(2025, 3, 14, 0, 0, 1)), "tcp-250314-000001.log");
  EXPECT_EQ(mainLogFilename(config::kRunModeTUN, LocalAt(2031, 12, 1, 23, 5, 9)), "tun-311201-230509.log");
  EXPECT_EQ(mainLogFilename(3, LocalAt(2025, 1, 2, 3, 4, 5)), "invalid-250102-030405.log");
}

TEST(MainLog, NextRollIsTheDaysFirstSecondPlusOneDay) {
  // Any time in a day maps to the same roll: that day's 00:00:01 plus 24 hours.
  EXPECT_EQ(nextRollTime(LocalAt(2025, 3, 14, 10, 30, 0)), LocalAt(2025, 3, 14, 0, 0, 1) + std::chrono::hours(24));
  EXPECT_EQ(nextRollTime(LocalAt(2025, 3, 14, 23, 59, 59)), LocalAt(2025, 3, 14, 0, 0, 1) + std::chrono::hours(24));
}

TEST(MainLog, DeleteOldLogsTouchesOnlyTheModesOldRegularFiles) {
  TempDir dir;
  TimePoint cutoff = LocalAt(2025, 3, 7, 12, 0, 0);
  TimePoint old = cutoff - std::chrono::hours(24);
  TimePoint fresh = cutoff + std::chrono::hours(24);
  struct Case {
    std::string name;
    TimePoint mtime;
    bool kept;
  } cases[] = {
      {"tcp-240101-000001.log", old, false},
      {"tcp-240102-000001.log", cutoff, false},  // exactly the cutoff: removed
      {"tcp-240103-000001.log", fresh, true},
      {"tun-240101-000001.log", old, true},
      {"tcp.log", old, true},
      {"old-tcp-240101-000001.log.log", old, false},  // the pattern is unanchored
      {"tcp-24010-000001.log", old, true},
      {"tcp-240101-000001.txt", old, true},
  };
  // Old files are a day before the cutoff and fresh files a day after it. Only matching TCP names
  // that are not fresh are expected to go.
  for (const auto& c : cases) Touch(dir.path + "/" + c.name, c.mtime);
  // A directory with a matching name must survive, because only regular files are deleted.
  fs::create_directory(dir.path + "/tcp-240104-000001.log");
  // The symlink's own entry is not a regular file, so it is kept. Its target "tcp.log" is kept as
  // well because that name does not match the pattern.
  fs::create_symlink(dir.path + "/tcp.log", dir.path + "/tcp-240105-000001.log");
  // Failures are only logged, so a discard logger is enough.
  deleteOldLogs(config::kRunModeTCP, dir.path, cutoff, DiscardLogger());
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir.path + "/" + c.name), c.kept) << c.name;
  EXPECT_TRUE(fs::is_directory(dir.path + "/tcp-240104-000001.log"));
  EXPECT_TRUE(fs::is_symlink(dir.path + "/tcp-240105-000001.log"));
}

// The first file's name is arbitrary. The second name comes from the clock at the roll, which
// stands at 00:00:01.
TEST(MainLog, RollCreatesDatedFileWithPreambleFirstAndDeletesOldFiles) {
  TempDir dir;
  FakeClock clock(LocalAt(2025, 3, 15, 0, 0, 1));
  auto logger = MainLogger(&clock);
  std::string first = dir.path + "/tcp-250314-101010.log";
  ASSERT_FALSE(createNewMainLogfile(logger, first));
  logger->Printf("before roll");
  // This file is two weeks older than the clock, past the seven-day cutoff, so the roll must
  // delete it.
  Touch(dir.path + "/tcp-250301-000001.log", LocalAt(2025, 3, 1, 0, 0, 1));
  rollOnce(config::kRunModeTCP, dir.path, logger, clock);
  logger->Printf("after roll");
  std::string second = dir.path + "/tcp-250315-000001.log";
  ASSERT_TRUE(fs::exists(second));
  std::string text = ReadFile(second);
  EXPECT_NE(text.find(": ostralink version 2.0.9 [4c7e19a2]\n"), std::string::npos);
  // The preamble is written during the roll, before any later line.
  EXPECT_LT(text.find("ostralink version"), text.find("after roll"));
  // Lines written before the roll stay in the first file.
  EXPECT_EQ(text.find("before roll"), std::string::npos);
  EXPECT_NE(ReadFile(first).find("before roll"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path + "/tcp-250301-000001.log"));
  struct stat st {};
  ASSERT_EQ(::stat(second.c_str(), &st), 0);
  // openLogFile creates files with mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// WaitForPendingTimers waits (at most 10 s) until the clock has n timers.
bool WaitForPendingTimers(FakeClock& clock, size_t n) {
  // 2000 tries at 5 ms each is about 10 seconds.
  for (int i = 0; i < 2000; ++i) {
    if (clock.PendingTimers() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(MainLog, RotatorRollsAtOneSecondPastMidnight) {
  TempDir dir;
  // The rotator task runs for the life of the process, so its clock must too.
  // Today 23:59:00 local: files made now must count as fresh at tomorrow's roll.
  // The TCP proxy's log rolls the same way as the service's and needs no root.
  std::time_t t = std::time(nullptr);
  std::tm today{};
  localtime_r(&t, &today);
  TimePoint start = LocalAt(today.tm_year + 1900, today.tm_mon + 1, today.tm_mday, 23, 59, 0);
  static FakeClock* clock = new FakeClock(start);
  // In TCP mode with a log directory the -log name is ignored and a dated file is opened in the
  // directory.
  LoggerPtr logger = StartMainLog(config::kRunModeTCP, dir.path, "ignored.log", *clock);
  std::string first = dir.path + "/" + mainLogFilename(config::kRunModeTCP, start);
  EXPECT_TRUE(fs::exists(first));
  // A relative name would be resolved in the working directory, so that is where its absence is
  // checked.
  EXPECT_FALSE(fs::exists("ignored.log"));
  // A pending timer shows the rotator has reached its After wait.
  ASSERT_TRUE(WaitForPendingTimers(*clock, 1)) << "the rotator never waited for the roll time";
  TimePoint roll = nextRollTime(start);
  // Moving the clock to the roll time fires the rotator's timer.
  clock->Set(roll);
  std::string second = dir.path + "/" + mainLogFilename(config::kRunModeTCP, roll);
  EXPECT_TRUE(second.ends_with("-000001.log"));
  // Once the roll is done the rotator waits for the next day again.
  for (int i = 0; i < 2000 && !fs::exists(second); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(WaitForPendingTimers(*clock, 1)) << "the rotator did not wait for the next day";
  // The first file was made one minute before the roll, well within seven days, so the roll must
  // not delete it.
  EXPECT_TRUE(fs::exists(first)) << "a fresh file of the same mode is kept";
  std::string rolled = ReadFile(second);
  // The header ends at its first ": " (the time's colons are followed by digits), so the preamble
  // must be the rolled file's first message.
  EXPECT_EQ(rolled.find("ostralink version"), rolled.find(": ") + 2) << rolled;
}

TEST(MainLog, OwnerOnlyRuleRefusesSharedDirectories) {
  TempDir dir;
  struct Case {
    const char* name;
    mode_t mode;
  } shared[] = {{"sticky-world", 01777}, {"world-writable", 0777}, {"sticky", 01755}};
  // Each shared mode must be refused and left as it was: 0777 through the others-write bit, 01755
  // through the sticky bit, and 01777 through both.
  for (const auto& c : shared) {
    std::string d = dir.path + "/" + c.name;
    // The directory is made with mkdir and then set with chmod, because the umask could clear bits
    // passed to mkdir.
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(d.c_str(), c.mode), 0);
    Error err = setDirectoryOwnerOnlyPerms(d);
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.Text().find("refusing to make a shared directory"), std::string::npos) << err.Text();
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name << ": left as it was";
  }
  // Changing ownership needs root, so the cases for another owner and for a take-over run only as
  // root.
  if (::geteuid() == 0) {
    // Another user's directory is not taken over either.
    std::string other = dir.path + "/other";
    ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
    // The directory's owner differs from the effective user, so it is refused, and its owner and
    // mode must stay unchanged.
    EXPECT_TRUE(setDirectoryOwnerOnlyPerms(other));
    struct stat st {};
    ASSERT_EQ(::stat(other.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // A directory of its own becomes root's and private.
    std::string own = dir.path + "/own";
    ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
    // A directory owned by the current user and not shared is given to root with mode 0700.
    ASSERT_FALSE(setDirectoryOwnerOnlyPerms(own));
    ASSERT_EQ(::stat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 0u);
  }
}

TEST(MainLog, RollIsSafeAgainstConcurrentWriters) {
  TempDir dir;
  auto logger = MainLogger();
  ASSERT_FALSE(createNewMainLogfile(logger, dir.path + "/0.log"));
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  std::atomic<int> lines{0};
  // Three writers log 200-byte lines while the main thread rolls the file 50 times. Every line in
  // every file must be whole, and the total must equal the count of lines written.
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&] {
      auto l = ForkLoggerWithPrefix(logger, "[w] ");
      while (!stop) {
        l->Printf("%s", std::string(200, 'x'));
        // The count is increased only after Printf returns, so every counted line has already
        // reached a file.
        ++lines;
      }
    });
  }
  // An Error converts to true only when set, so ASSERT_FALSE requires every roll to succeed.
  for (int i = 1; i <= 50; ++i) ASSERT_FALSE(createNewMainLogfile(logger, dir.path + "/" + std::to_string(i) + ".log"));
  stop = true;
  for (auto& w : writers) w.join();
  int found = 0;
  for (auto& e : fs::directory_iterator(dir.path)) {
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) {
      ASSERT_TRUE(line.ends_with("[w] " + std::string(200, 'x'))) << line;
      ++found;
    }
  }
  EXPECT_EQ(found, lines.load());
}

TEST(MainLog, EnsureLogDirWritable) {
  TempDir dir;
  std::string nested = dir.path + "/a/b/c";
  // The missing parents a and b are created along with c.
  auto made = ensureLogDirWritable(nested, config::kRunModeSSH);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  EXPECT_EQ(*made, nested);
  struct stat st {};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Mode 0500 removes owner write. The next call must restore S_IWUSR while keeping the other
  // bits.
  ASSERT_EQ(::chmod(nested.c_str(), 0500), 0);
  ASSERT_TRUE(ensureLogDirWritable(nested + "/", config::kRunModeSSH).ok());
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IWUSR);

  std::ofstream(dir.path + "/plain") << "x";
  auto plain = ensureLogDirWritable(dir.path + "/plain", config::kRunModeSSH);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().Text(), "file exists at log directory path");

  // stat fails here with "not a directory" rather than ENOENT, so the error is returned as it is
  // and nothing is created.
  auto under_file = ensureLogDirWritable(dir.path + "/plain/sub", config::kRunModeSSH);
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().Text(), "stat " + dir.path + "/plain/sub: not a directory");
}

TEST(MainLog, CreateNeedsTheMainWriter) {
  // The discard logger's writer is not a MainLogWriter, so the function returns before opening the
  // path.
  Error err = createNewMainLogfile(DiscardLogger(), "/tmp/never");
  EXPECT_EQ(err.Text(), "Wrong type stored in mainLogger, should be *mainLogWriter");
}

}  // namespace
}  // namespace ostra::logutil

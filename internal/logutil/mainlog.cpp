// The main log: choosing the destination, opening files, the daily roll and
// the deletion of a mode's own files older than seven days.
#include "internal/logutil/mainlog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>

#include "internal/base/fsutil.h"
#include "internal/base/oserror.h"
#include "internal/base/task.h"
#include "internal/config/build_info.h"
#include "internal/logutil/logfiles.h"

namespace ostra::logutil {
namespace {

// Old files are removed only inside rollOnce; StartMainLog opens its first file without deleting
// anything.
constexpr int kRetentionDays = 7;

// FileWriter appends to an open file descriptor until closed.
class FileWriter final : public Writer {
 public:
  FileWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileWriter() override { Close(); }
  Error Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> lock(mu_);
    // After Close, writes fail with EBADF instead of reaching a descriptor number the process may
    // have reused.
    if (fd_ < 0) return PathErr("write", path_, EBADF);
    // errno is cleared so that a WriteAll failure that leaves errno unset is reported as EIO.
    errno = 0;
    if (!WriteAll(fd_, bytes)) return PathErr("write", path_, errno ? errno : EIO);
    return {};
  }
  // Close can be called more than once: the descriptor is closed on the first call and fd_ is set
  // to -1, so later calls, including the destructor's, do nothing.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ >= 0) closeLogFile(fd_);
    fd_ = -1;
  }

 private:
  std::mutex mu_;  // guards fd_
  int fd_;
  const std::string path_;
};

// The message goes to standard error directly, because the logger's own file may be what failed.
// fflush(nullptr) flushes every C stdio stream, and _Exit then ends the process without atexit
// handlers or static destructors.
[[noreturn]] void Fatal(const std::string& message) {
  (void)StderrWriter()->Write(message);
  std::fflush(nullptr);
  std::_Exit(1);
}

std::tm LocalTime(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  return LocalCalendarTime(secs);
}

// AddDays moves t by whole calendar days in local time.
TimePoint AddDays(TimePoint t, int days) {
  // frac keeps the sub-second part that the round trip through time_t drops.
  std::tm tm = LocalTime(t);
  auto frac = t - std::chrono::system_clock::from_time_t(std::chrono::system_clock::to_time_t(t));
  tm.tm_mday += days;
  // tm_isdst = -1 lets mktime choose daylight saving for the target day. mktime also normalises
  // the day, so day 3 minus 7 becomes a day near the end of the previous month.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + frac;
}

}  // namespace

// Until the first file is installed, writes go to the discard writer and are lost.
MainLogWriter::MainLogWriter() : dest_(DiscardWriter()) {}

Error MainLogWriter::Write(std::string_view bytes) {
  // Held across the write so a roll never splits a line between two files.
  std::lock_guard<std::mutex> lock(mu_);
  return dest_->Write(bytes);
}

// The previous destination is returned so the caller can close it after the swap. Because the swap
// takes mu_, any write already in progress finishes in the old file first.
WriterPtr MainLogWriter::Swap(WriterPtr next) {
  std::lock_guard<std::mutex> lock(mu_);
  dest_.swap(next);
  return next;
}

void logPreamble(const LoggerPtr& logger) {
  logger->Printf("ostralink version %s [%s]", config::kVersion, config::kBuildID);
}

std::string mainLogFilename(config::SelectedRunMode mode, TimePoint now) {
  std::tm tm = LocalTime(now);
  // The year is reduced to two digits, so 2025 gives "25". The TCP mode at 00:00:01 on the 14th of
  // March yields "tcp-250314-000001.log".
  return Sprintf("%s-%02d%02d%02d-%02d%02d%02d.log", config::RunModeFileName(mode), (tm.tm_year + 1900) % 100,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Error createNewMainLogfile(const LoggerPtr& logger, const std::string& path) {
  // Only a logger whose writer is a MainLogWriter can be re-pointed; any other writer is refused
  // here.
  auto main_writer = std::dynamic_pointer_cast<MainLogWriter>(logger->writer());
  if (!main_writer) return NewError("Wrong type stored in mainLogger, should be *mainLogWriter");
  auto fd = openLogFile(path);
  if (!fd.ok()) {
    (void)StderrWriter()->Write(Sprintf("Error opening log file '%s': %v\n", path, fd.error()));
    return fd.error();
  }
  WriterPtr previous = main_writer->Swap(std::make_shared<FileWriter>(*fd, path));
  // StdLogger is pointed at the same MainLogWriter with the main flags, so code without its own
  // logger follows every later roll as well.
  StdLogger()->SetOutput(main_writer);
  StdLogger()->SetFlags(logger->flags());
  // The first call finds the discard writer as previous, so the cast fails and nothing is closed.
  if (auto old_file = std::dynamic_pointer_cast<FileWriter>(previous)) old_file->Close();
  return {};
}

void deleteOldLogs(config::SelectedRunMode mode, const std::string& dir, TimePoint cutoff, const LoggerPtr& logger) {
  const std::regex pattern(config::RunModeFileName(mode) + R"(-\d{6}-\d{6}.*\.log)");
  std::vector<logDirEntry> entries;
  // If the listing fails, the error is logged and the loop runs over whatever entries were
  // collected, which may be none.
  if (Error err = listLogDir(dir, &entries)) logger->Printf("Unable to get contents of logDir %s: %v", dir, err);
  for (const logDirEntry& entry : entries) {
    // regex_search is unanchored, so a name with text before the mode name, or after ".log", still
    // matches.
    if (!std::regex_search(entry.name, pattern)) continue;
    // On Linux, symlinks and directories report a non-regular type and are skipped, even when the
    // name matches.
    if (!entry.regular) continue;
    if (!entry.have_info) {
      logger->Printf("Unable to get info about logfile %s", entry.name);
      continue;
    }
    // A file whose mtime equals the cutoff is deleted too.
    if (entry.mtime <= cutoff && !removeLogFile(JoinPath(dir, entry.name))) {
      logger->Printf("Unable to delete old log file %s", entry.name);
    }
  }
}

TimePoint nextRollTime(TimePoint now) {
  // The current local day's 00:00:01 plus 86,400 seconds: 10:30 and 23:59:59 on the same day both
  // give the next day's 00:00:01.
  std::tm tm = LocalTime(now);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 1;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::seconds(86400);
}

void rollOnce(config::SelectedRunMode mode, const std::string& log_dir, const LoggerPtr& logger, Clock& clock) {
  // The name comes from the clock's time at the roll, so a roll at 00:00:01 produces a name ending
  // "-000001.log".
  std::string path = JoinPath(log_dir, mainLogFilename(mode, clock.Now()));
  if (Error err = createNewMainLogfile(logger, path)) {
    logger->Printf("Unable to roll log file, continuing with existing logfile: %v", err);
  }
  // The preamble is written even when the roll failed, so it lands in whichever file is current.
  logPreamble(logger);
  deleteOldLogs(mode, log_dir, AddDays(clock.Now(), -kRetentionDays), logger);
}

void mainLogRotator(config::SelectedRunMode mode, std::string log_dir, LoggerPtr logger, Clock& clock) {
  for (;;) {
    TimePoint now = clock.Now();
    // Each wait is recomputed from the clock's current time, so after a roll at 00:00:01 the next
    // wait runs to the following day's 00:00:01.
    clock.After(nextRollTime(now) - now)->Recv();
    rollOnce(mode, log_dir, logger, clock);
  }
}

LoggerPtr StartMainLog(config::SelectedRunMode mode, const std::string& log_dir, const std::string& log_file,
                       Clock& clock) {
  auto logger = std::make_shared<Logger>(std::make_shared<MainLogWriter>(), "", Logger::kMainFlags, &clock);
  std::string path;
  bool rotate = false;
  if (!log_dir.empty()) {
    // ensureLogDirWritable creates the directory when it is missing and returns its absolute path,
    // which is used from here on.
    auto dir = ensureLogDirWritable(log_dir, mode);
    if (!dir.ok()) Fatal(Sprintf("Unable to create directory %s: %v\n", log_dir, dir.error()));
    if (mode == config::kRunModeTUN) {
      if (Error err = setDirectoryOwnerOnlyPerms(*dir)) {
        Fatal(Sprintf("Unable to set required permissions for directory %s: %v\n", *dir, err));
      }
    }
    // In TUN and TCP modes a log directory always means dated files with rotation, and log_file is
    // ignored.
    if (mode == config::kRunModeTUN || mode == config::kRunModeTCP) {
      path = JoinPath(*dir, mainLogFilename(mode, clock.Now()));
      rotate = true;
    } else if (!log_file.empty()) {
      path = log_file;
    } else {
      path = JoinPath(*dir, "ostralink.log");
    }
  } else {
    path = log_file;
  }
  if (!path.empty()) {
    (void)ensureLogDirWritable(DirName(path), mode);  // a failure shows in the open below
    // Fatal gets an empty message because createNewMainLogfile has already written the reason to
    // standard error.
    if (createNewMainLogfile(logger, path)) Fatal("");
    if (rotate) {
      Clock* c = &clock;
      // The task keeps its own reference to the logger and a raw pointer to clock, so the clock
      // must outlive the process. If the task cannot start, the log stays on its first file.
      if (Error err = Go([mode, log_dir, logger, c] { mainLogRotator(mode, log_dir, logger, *c); })) {
        logger->Printf("log rotation is off: %v", err);
      }
    }
  }
  // With no path at all, the logger still works but its lines go to the MainLogWriter's initial
  // discard destination, and StdLogger stays on standard error.
  logPreamble(logger);
  return logger;
}

}  // namespace ostra::logutil

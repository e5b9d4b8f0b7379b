// The main log: choosing the destination, opening files, the daily roll and
// the deletion of a mode's own files older than seven days.
#include "internal/logutil/mainlog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <regex>

#include "internal/base/fsutil.h"
#include "internal/base/oserror.h"
#include "internal/base/task.h"
#include "internal/config/build_info.h"

namespace ostra::logutil {
namespace {

constexpr int kRetentionDays = 7;

// FileWriter appends to an open file descriptor until closed.
class FileWriter final : public Writer {
 public:
  FileWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileWriter() override { Close(); }
  Error Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ < 0) return PathErr("write", path_, EBADF);
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return PathErr("write", path_, errno);
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::mutex mu_;  // guards fd_
  int fd_;
  const std::string path_;
};

[[noreturn]] void Fatal(const std::string& message) {
  (void)StderrWriter()->Write(message);
  std::fflush(nullptr);
  ::_exit(1);
}

std::tm LocalTime(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

// AddDays moves t by whole calendar days in local time.
TimePoint AddDays(TimePoint t, int days) {
  std::tm tm = LocalTime(t);
  auto frac = t - std::chrono::system_clock::from_time_t(std::chrono::system_clock::to_time_t(t));
  tm.tm_mday += days;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + frac;
}

}  // namespace

MainLogWriter::MainLogWriter() : dest_(DiscardWriter()) {}

Error MainLogWriter::Write(std::string_view bytes) {
  // Held across the write so a roll never splits a line between two files.
  std::lock_guard<std::mutex> lock(mu_);
  return dest_->Write(bytes);
}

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
  return Sprintf("%s-%02d%02d%02d-%02d%02d%02d.log", config::RunModeFileName(mode), (tm.tm_year + 1900) % 100,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Error createNewMainLogfile(const LoggerPtr& logger, const std::string& path) {
  auto main_writer = std::dynamic_pointer_cast<MainLogWriter>(logger->writer());
  if (!main_writer) return NewError("Wrong type stored in mainLogger, should be *mainLogWriter");
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    Error err = PathErr("open", path, errno);
    (void)StderrWriter()->Write(Sprintf("Error opening log file '%s': %v\n", path, err));
    return err;
  }
  WriterPtr previous = main_writer->Swap(std::make_shared<FileWriter>(fd, path));
  StdLogger()->SetOutput(main_writer);
  StdLogger()->SetFlags(logger->flags());
  if (auto old_file = std::dynamic_pointer_cast<FileWriter>(previous)) old_file->Close();
  return {};
}

void deleteOldLogs(config::SelectedRunMode mode, const std::string& dir, TimePoint cutoff, const LoggerPtr& logger) {
  const std::regex pattern(config::RunModeFileName(mode) + R"(-\d{6}-\d{6}.*\.log)");
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    logger->Printf("Unable to get contents of logDir %s: %v", dir, PathErr("open", dir, errno));
    return;
  }
  while (dirent* entry = ::readdir(d)) {
    std::string name = entry->d_name;
    if (!std::regex_search(name, pattern)) continue;
    std::string path = JoinPath(dir, name);
    struct stat st {};
    bool have_info = ::lstat(path.c_str(), &st) == 0;
    if (entry->d_type != DT_UNKNOWN ? entry->d_type != DT_REG : (have_info && !S_ISREG(st.st_mode))) continue;
    if (!have_info) {
      logger->Printf("Unable to get info about logfile %s", name);
      continue;
    }
    TimePoint mtime = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime <= cutoff && ::unlink(path.c_str()) != 0) {
      logger->Printf("Unable to delete old log file %s", name);
    }
  }
  ::closedir(d);
}

Result<std::string> ensureLogDirWritable(const std::string& path, config::SelectedRunMode /*mode*/) {
  auto abs = AbsPath(path);
  if (!abs.ok()) return Errorf("unable to standardize path: %s", abs.error());
  const std::string& dir = *abs;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return PathErr("stat", dir, errno);
    if (Error err = MkdirAll(dir, 0700)) return Errorf("unable to create log directory: %s", err);
  } else if (!S_ISDIR(st.st_mode)) {
    return NewError("file exists at log directory path");
  }
  if (::stat(dir.c_str(), &st) != 0) {
    return Errorf("unable to Stat() newly-created directory %s: %v", dir, PathErr("stat", dir, errno));
  }
  if (!(st.st_mode & S_IWUSR) && ::chmod(dir.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0) {
    return Errorf("unable to set correct permissions on data store directory: %s", PathErr("chmod", dir, errno));
  }
  return dir;
}

Error setDirectoryOwnerOnlyPerms(const std::string& path) {
  auto abs = AbsPath(path);
  if (!abs.ok()) return abs.error();
  // A directory that others may write into, or that belongs to someone
  // else, is shared (/tmp is the classic case): taking it over would lock
  // every other user out of it. It is refused; the logs need one of their own.
  struct stat st {};
  if (::stat(abs->c_str(), &st) != 0) {
    return Errorf("error applying ACL for directory [%s]: %w", path, PathErr("stat", *abs, errno));
  }
  if ((st.st_mode & (S_IWOTH | S_ISVTX)) != 0 || st.st_uid != ::geteuid()) {
    return Errorf(
        "error applying ACL for directory [%s]: refusing to make a shared directory (writable by others, sticky, "
        "or owned by another user) private: give -logDir a directory of its own",
        path);
  }
  // Owner root and mode 0700: no other user can read the service's logs.
  Error err;
  if (::chown(abs->c_str(), 0, 0) != 0) {
    err = PathErr("chown", *abs, errno);
  } else if (::chmod(abs->c_str(), 0700) != 0) {
    err = PathErr("chmod", *abs, errno);
  }
  if (err) return Errorf("error applying ACL for directory [%s]: %w", path, err);
  return {};
}

TimePoint nextRollTime(TimePoint now) {
  std::tm tm = LocalTime(now);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 1;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::seconds(86400);
}

void rollOnce(config::SelectedRunMode mode, const std::string& log_dir, const LoggerPtr& logger, Clock& clock) {
  std::string path = JoinPath(log_dir, mainLogFilename(mode, clock.Now()));
  if (Error err = createNewMainLogfile(logger, path)) {
    logger->Printf("Unable to roll log file, continuing with existing logfile: %v", err);
  }
  logPreamble(logger);
  deleteOldLogs(mode, log_dir, AddDays(clock.Now(), -kRetentionDays), logger);
}

void mainLogRotator(config::SelectedRunMode mode, std::string log_dir, LoggerPtr logger, Clock& clock) {
  for (;;) {
    TimePoint now = clock.Now();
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
    auto dir = ensureLogDirWritable(log_dir, mode);
    if (!dir.ok()) Fatal(Sprintf("Unable to create directory %s: %v\n", log_dir, dir.error()));
    if (mode == config::kRunModeTUN) {
      if (Error err = setDirectoryOwnerOnlyPerms(*dir)) {
        Fatal(Sprintf("Unable to set required permissions for directory %s: %v\n", *dir, err));
      }
    }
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
    if (createNewMainLogfile(logger, path)) Fatal("");
    if (rotate) {
      Clock* c = &clock;
      if (Error err = Go([mode, log_dir, logger, c] { mainLogRotator(mode, log_dir, logger, *c); })) {
        logger->Printf("log rotation is off: %v", err);
      }
    }
  }
  logPreamble(logger);
  return logger;
}

}  // namespace ostra::logutil

// The logs' operating-system side on Linux: POSIX files and directories,
// and the TUN service's log directory owned by root with mode 0700.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/fsutil.h"
#include "internal/base/oserror.h"
#include "internal/logutil/logfiles.h"
#include "internal/logutil/mainlog.h"

namespace ostra::logutil {

std::tm UTCCalendarTime(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

std::tm LocalCalendarTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

Result<int> openLogFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return PathErr("open", path, errno);
  return fd;
}

void closeLogFile(int fd) { ::close(fd); }

Error listLogDir(const std::string& dir, std::vector<logDirEntry>* out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return PathErr("open", dir, errno);
  while (dirent* entry = ::readdir(d)) {
    logDirEntry e;
    e.name = entry->d_name;
    std::string path = JoinPath(dir, e.name);
    struct stat st {};
    e.have_info = ::lstat(path.c_str(), &st) == 0;
    // An entry of unknown type whose information cannot be read counts as
    // a file, so that the failure is reported.
    e.regular = entry->d_type != DT_UNKNOWN ? entry->d_type == DT_REG : (!e.have_info || S_ISREG(st.st_mode));
    if (e.have_info) {
      e.mtime = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    }
    out->push_back(std::move(e));
  }
  ::closedir(d);
  return {};
}

bool removeLogFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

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

}  // namespace ostra::logutil

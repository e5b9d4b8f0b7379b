// Reading a whole file, writing to a descriptor and recursive directory
// creation with POSIX calls.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/fsutil.h"
#include "internal/base/oserror.h"

namespace ostra {

Result<std::string> ReadFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from leaking into child processes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathErr("open", path, errno);
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried, not reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first, because close may overwrite it.
      int err = errno;
      ::close(fd);
      return PathErr("read", path, err);
    }
    // A zero-byte read is end of file. Files of any size arrive in 8192-byte chunks.
    if (n == 0) break;
    data.append(buf, size_t(n));
  }
  ::close(fd);
  return data;
}

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  // An existing directory succeeds at once. An existing non-directory is ENOTDIR, whatever its
  // parents are.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathErr("mkdir", path, ENOTDIR);
  }
  std::string parent = DirName(path);
  // Recursion stops at "." and "/", and when DirName can shorten the path no further.
  if (parent != path && parent != "." && parent != "/") {
    if (Error err = MkdirAll(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // If mkdir fails because the directory appeared meanwhile, for example through a concurrent
    // caller, it still counts as success.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathErr("mkdir", path, err);
  }
  return {};
}

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure, so the loop cannot spin forever.
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace ostra

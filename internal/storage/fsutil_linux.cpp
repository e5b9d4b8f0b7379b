// Linux file helpers: the kernel's random source and EINTR-safe I/O loops.
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/base/oserror.h"
#include "internal/storage/fsutil.h"

namespace ostra::storage {

ScopedFd::~ScopedFd() {
  if (fd_ >= 0) close(fd_);
}

std::string RandomSuffix() {
  unsigned char bytes[8];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) abort();  // the kernel's random source does not fail on a working system
    got += size_t(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Result<std::string> ReadAll(int fd, const std::string& path) {
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathErr("read", path, errno);
    if (n == 0) return data;
    data.append(buf, size_t(n));
  }
}

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathErr("write", path, errno);
    data.remove_prefix(size_t(n));
  }
  return Error();
}

}  // namespace ostra::storage

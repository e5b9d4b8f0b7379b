// Linux file helpers: the kernel's random source, EINTR-safe I/O loops,
// atomic replacement by rename() with fsync() of the file and its
// directory, and directory identity by device and inode.
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/base/oserror.h"
#include "internal/storage/fdutil_linux.h"
#include "internal/storage/fsutil.h"

namespace ostra::storage {

// Only a valid descriptor is closed, so a failed open()'s -1 can be wrapped before it is checked.
ScopedFd::~ScopedFd() {
  if (fd_ >= 0) close(fd_);
}

std::string RandomSuffix() {
  unsigned char bytes[8];
  size_t got = 0;
  // getrandom can return fewer bytes than asked for, or fail with EINTR, so the loop runs until
  // all 8 bytes are filled.
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) abort();  // the kernel's random source does not fail on a working system
    got += size_t(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte gives two hex digits, high nibble first: 0xa7 becomes "a7", so 8 bytes give 16
  // characters.
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Reads to end of file in 8 KiB chunks, retrying EINTR; a read error is reported with the path the
// caller passed.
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

// Short writes are expected: the written prefix is dropped and the rest written again until
// nothing remains.
Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathErr("write", path, errno);
    data.remove_prefix(size_t(n));
  }
  return Error();
}

Result<std::string> ReadWholeFile(const std::string& path, bool* opened) {
  ScopedFd f(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  *opened = f.get() >= 0;
  if (!*opened) return PathErr("open", path, errno);
  return ReadAll(f.get(), path);
}

Error WriteFileAtomically(const std::string& dir, const std::string& tmp, const std::string& path,
                          std::string_view data, bool* created) {
  Error err;
  {
    ScopedFd f(open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
    *created = f.get() >= 0;
    if (!*created) return PathErr("open", tmp, errno);
    err = WriteAll(f.get(), data, tmp);
    // Syncing before the rename means a crash after it leaves path with complete new bytes, never
    // an empty or partial file.
    if (!err && fsync(f.get()) != 0) err = PathErr("sync", tmp, errno);
  }
  if (!err && rename(tmp.c_str(), path.c_str()) != 0) err = PathErr("rename", tmp, errno);
  if (err) {
    // One unlink covers write, sync and rename failures; path itself was never touched.
    unlink(tmp.c_str());
    return err;
  }
  // A failure to open or sync the directory is not reported, because the replacement has already
  // taken place.
  ScopedFd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() >= 0) fsync(d.get());  // the rename is already visible; this only makes it durable
  return Error();
}

Result<std::string> DirectoryIdentity(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return PathErr("stat", path, errno);
  // stat follows symbolic links, so a path through a link gives the same "device:inode" text as
  // the directory itself.
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

void RemoveTemporaries(const std::string& dir, const NameTest& always, const NameTest& if_older,
                       std::chrono::seconds max_age) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  const auto now = std::chrono::system_clock::now();
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (always(name)) {
      unlinkat(dirfd(d), e->d_name, 0);
      continue;
    }
    if (if_older(name)) {
      struct stat st;
      // AT_SYMLINK_NOFOLLOW judges a link by its own age, not its target's; only whole seconds of
      // the modification time count.
      if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      auto mtime = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
      // unlinkat with flags 0 does not remove directories, so a matching directory stays.
      if (now - mtime > max_age) unlinkat(dirfd(d), e->d_name, 0);
    }
  }
  closedir(d);
}

}  // namespace ostra::storage

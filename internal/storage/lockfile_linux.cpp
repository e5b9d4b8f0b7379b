// Linux lock files. Taking over a stale lock is made safe against two
// processes that judge the same file stale at once: the judgement and the
// removal happen under flock() on the lock file itself, after checking that
// the path still names the file judged, so that nobody can remove a lock
// that another process has just taken.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "internal/base/format.h"
#include "internal/base/oserror.h"
#include "internal/storage/fdutil_linux.h"
#include "internal/storage/fsutil.h"
#include "internal/storage/lockfile.h"
#include "internal/storage/process.h"

namespace ostra::storage {

namespace {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// readPid reads the holder's id ("%d\n"); 0 when the content is not a
// positive decimal number.
int readPid(int f) {
  char buf[32];
  ssize_t n;
  do {
    n = pread(f, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  return ParseLockContent(std::string_view(buf, size_t(n)));
}

// lockExamined opens the lock file, locks it against other examiners and
// checks that the path still names it. Returns -1 with *changed set when the
// lock file vanished or was replaced meanwhile.
int lockExamined(const std::string& path, bool* changed, Error* err) {
  *changed = false;
  int f = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0) {
    if (errno == ENOENT) *changed = true;
    else *err = PathErr("open", path, errno);
    return -1;
  }
  while (flock(f, LOCK_EX) != 0) {
    if (errno != EINTR) {
      *err = PathErr("flock", path, errno);
      close(f);
      return -1;
    }
  }
  struct stat held, now;
  if (fstat(f, &held) != 0 || stat(path.c_str(), &now) != 0 || !sameFile(held, now)) {
    *changed = true;
    close(f);
    return -1;
  }
  return f;
}

}  // namespace

Result<LockFile> LockFile::New(const std::string& path) {
  if (path.empty() || path[0] != '/') return ErrNeedAbsPath;
  return LockFile(path);
}

Error LockFile::TryLock() const {
  const int self = getpid();
  const std::string content = std::to_string(self) + "\n";
  for (;;) {
    // Write the pid line to a fresh file, then link it into place: the lock
    // file only ever appears complete.
    std::string tmp = path_ + "." + RandomSuffix();
    {
      ScopedFd t(open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
      if (t.get() < 0) return PathErr("open", tmp, errno);
      if (Error err = WriteAll(t.get(), content, tmp)) {
        unlink(tmp.c_str());
        return err;
      }
    }
    // EEXIST means someone holds the lock (looked at below); any other
    // failure (a file system without hard links, say) will not go away by
    // retrying.
    if (link(tmp.c_str(), path_.c_str()) != 0 && errno != EEXIST) {
      Error err = PathErr("link", path_, errno);
      unlink(tmp.c_str());
      return err;
    }
    struct stat st_tmp, st_lock;
    bool have_tmp = stat(tmp.c_str(), &st_tmp) == 0;
    int lock_err = lstat(path_.c_str(), &st_lock) == 0 ? 0 : errno;
    unlink(tmp.c_str());
    if (lock_err == ENOENT) return ErrNotExist;
    if (lock_err != 0) return PathErr("lstat", path_, lock_err);
    if (have_tmp && sameFile(st_tmp, st_lock)) return Error();

    bool changed = false;
    Error err;
    int f = lockExamined(path_, &changed, &err);
    if (err) return err;
    if (changed) continue;  // the holder released it meanwhile: try again at once
    ScopedFd held(f);
    int pid = readPid(f);
    bool stale = pid == 0 || pid == self;
    if (!stale) {
      auto running = ProcessRunning(pid);
      if (!running) return running.error();
      stale = !*running;
    }
    if (!stale) return ErrBusy;
    // Stale: remove it while holding the examiners' lock, then try again at once.
    if (unlink(path_.c_str()) != 0 && errno != ENOENT) return PathErr("remove", path_, errno);
  }
}

int LockFile::Holder() const {
  ScopedFd f(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  return f.get() < 0 ? 0 : readPid(f.get());
}

Error LockFile::Unlock() const {
  bool changed = false;
  Error err;
  int f = lockExamined(path_, &changed, &err);
  if (changed) return ErrRogueDeletion;
  if (err) return err;
  ScopedFd held(f);
  if (readPid(f) != getpid()) return ErrRogueDeletion;
  if (unlink(path_.c_str()) != 0) return PathErr("remove", path_, errno);
  return Error();
}

}  // namespace ostra::storage

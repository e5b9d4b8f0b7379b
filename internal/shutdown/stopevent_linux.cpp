// The stop event on Linux: a root-owned generation file in the runtime
// directory, watched with inotify; waiters hold an open-file-description
// read lock on it so that the signalling side can tell whether anyone waits.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/oserror.h"
#include "internal/shutdown/stopevent.h"

namespace ostra::shutdown {
namespace {

const Error ErrAccessDenied = NewError("access denied, stop tcp must be run as an Administrator");

// The counter is written with a fixed width so that a signal rewrites the
// same bytes in place and never changes the file's length.
std::string FormatGeneration(uint64_t gen) { return Sprintf("%020d\n", gen); }

Result<uint64_t> ReadGeneration(int fd, const std::string& path) {
  char buf[64];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n < 0) return PathErr("read", path, errno);
  std::string_view text(buf, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  uint64_t gen = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), gen);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Errorf("%s does not hold a generation counter", path);
  }
  return gen;
}

// CheckTrusted refuses a file that someone other than its owner account
// could have written: another owner, or group/other write permission.
Error CheckTrusted(int fd, const std::string& path, uid_t owner) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return PathErr("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Errorf("%s is not a regular file", path);
  if (st.st_uid != owner || (st.st_mode & 022) != 0) {
    return Errorf("%s is not owned by uid %d or is writable by others", path, owner);
  }
  return {};
}

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

class LinuxWaiter final : public StopWaiter {
 public:
  LinuxWaiter(std::string path, uid_t owner, logutil::LoggerPtr logger, Callback cb)
      : path_(std::move(path)), dir_(DirOf(path_)), name_(path_.substr(path_.rfind('/') + 1)), owner_(owner),
        logger_(std::move(logger)), cb_(std::move(cb)) {}

  ~LinuxWaiter() override {
    Stop();
    if (ino_ >= 0) ::close(ino_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
  }

  Error Init() {
    ino_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (ino_ < 0) return Errorf("inotify: %v", MakeError<SyscallError>(errno));
    stop_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stop_fd_ < 0) return Errorf("eventfd: %v", MakeError<SyscallError>(errno));
    dir_wd_ = ::inotify_add_watch(ino_, dir_.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (dir_wd_ < 0) return Errorf("cannot get event object: %w", PathErr("watch", dir_, errno));
    if (Error err = Attach(true)) return Errorf("cannot open existing event object: %w", err);
    thread_ = std::thread([this] { Loop(); });
    return {};
  }

  void Stop() override {
    uint64_t one = 1;
    if (stop_fd_ >= 0) (void)!::write(stop_fd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    Detach();  // gives up the claim, so a later signal sees nobody waiting
  }

  bool Fired() const override { return fired_.load(); }

 private:
  // Attach opens the event file if it exists, locks it for reading and sets
  // the generation to compare against: the current one at start, else 0
  // (a file that appears later was created with generation 0).
  Error Attach(bool at_start) {
    int wd = ::inotify_add_watch(ino_, path_.c_str(),
                                 IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_DONT_FOLLOW);
    if (wd < 0) return errno == ENOENT ? Error() : PathErr("watch", path_, errno);
    int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      ::inotify_rm_watch(ino_, wd);
      return e == ENOENT ? Error() : PathErr("open", path_, e);
    }
    file_fd_ = fd;
    file_wd_ = wd;
    if (Error err = CheckTrusted(fd, path_, owner_)) return err;
    // The baseline is read before the lock is taken: a signaller that sees
    // the lock writes after this read, so its signal is always a change.
    baseline_ = 0;
    if (at_start) {
      auto gen = ReadGeneration(fd, path_);
      if (!gen) return gen.error();
      baseline_ = *gen;
    }
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) return PathErr("lock", path_, errno);
    return {};
  }

  void Detach() {
    if (file_wd_ >= 0) ::inotify_rm_watch(ino_, file_wd_);
    if (file_fd_ >= 0) ::close(file_fd_);
    file_wd_ = file_fd_ = -1;
  }

  // Reattach drops the current file and takes whatever the name now holds.
  Result<bool> Reattach() {
    Detach();
    if (Error err = Attach(false)) return err;
    return Changed();
  }

  Result<bool> Changed() {
    if (file_fd_ < 0) return false;
    auto gen = ReadGeneration(file_fd_, path_);
    if (!gen) return gen.error();
    return *gen != baseline_;
  }

  // Handle processes one inotify event; true when the event fired.
  Result<bool> Handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) return file_fd_ >= 0 ? Changed() : Reattach();
    if (ev.wd == dir_wd_) {
      if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
        return Errorf("the directory %s was removed", dir_);
      }
      if (ev.len > 0 && name_ == ev.name) return Reattach();
      return false;
    }
    if (ev.wd != file_wd_ || file_wd_ < 0) return false;
    if (ev.mask & (IN_MOVE_SELF | IN_DELETE_SELF)) return Reattach();
    if (ev.mask & IN_ATTRIB) {
      struct stat st {};
      if (::fstat(file_fd_, &st) == 0 && st.st_nlink == 0) return Reattach();
      if (Error err = CheckTrusted(file_fd_, path_, owner_)) return err;
    }
    if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE)) return Changed();
    return false;
  }

  void Loop() {
    Error err = Wait();
    if (err && Is(err, ErrStopped)) return;
    if (err) {
      // A waiter that has stopped waiting gives up its claim at once, so
      // that no signaller counts it as a proxy that will stop.
      Detach();
      logger_->Printf("cannot wait on event object: %v", err);
    } else {
      fired_ = true;
      logger_->Printf("Received shutdown event");
    }
    if (cb_) cb_(err);
  }

  // Wait returns the empty error when the event fired, ErrStopped on Stop.
  Error Wait() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      pollfd fds[2] = {{ino_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return Errorf("poll: %v", MakeError<SyscallError>(errno));
      }
      if (fds[1].revents) return ErrStopped;
      ssize_t n = ::read(ino_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Errorf("inotify read: %v", MakeError<SyscallError>(errno));
      }
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        auto fired = Handle(*ev);
        if (!fired) return fired.error();
        if (*fired) return {};
      }
    }
  }

  static inline const Error ErrStopped = NewError("waiter stopped");

  const std::string path_, dir_, name_;
  const uid_t owner_;
  logutil::LoggerPtr logger_;
  Callback cb_;
  int ino_ = -1, stop_fd_ = -1, dir_wd_ = -1, file_wd_ = -1, file_fd_ = -1;
  uint64_t baseline_ = 0;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

Error WriteNewFile(const std::string& path) {
  std::string tmp = Sprintf("%s.%d.tmp", path, ::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return PathErr("open", tmp, errno);
  std::string content = FormatGeneration(0);
  Error err;
  if (::fchmod(fd, 0644) != 0) {
    err = PathErr("chmod", tmp, errno);
  } else if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    err = PathErr("write", tmp, errno);
  } else if (::fsync(fd) != 0) {
    err = PathErr("sync", tmp, errno);
  }
  ::close(fd);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = PathErr("rename", path, errno);
  if (err) ::unlink(tmp.c_str());
  return err;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// HoldsReadLock reports whether /proc/<pid>/fdinfo/<fd> lists a read lock
// held through that descriptor.
bool HoldsReadLock(const std::string& fdinfo) {
  std::ifstream in(fdinfo);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("lock:", 0) == 0 && line.find("OFDLCK") != std::string::npos &&
        line.find("READ") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// LiveProxyWaits reports whether a running TCP proxy waits on the event:
// a process of the proxy's executable that holds the read lock through a
// descriptor of the event file. Anyone may open the 0644 file and lock it,
// so the lock alone does not show that a proxy waits.
bool LiveProxyWaits(const struct stat& event, const struct stat& proxy_exe) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (!found) {
    dirent* ent = ::readdir(proc);
    if (!ent) break;
    const std::string pid = ent->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string base = "/proc/" + pid;
    struct stat exe {};
    if (::stat((base + "/exe").c_str(), &exe) != 0 || !SameFile(exe, proxy_exe)) continue;
    DIR* fds = ::opendir((base + "/fd").c_str());
    if (!fds) continue;
    while (dirent* fd = ::readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      struct stat target {};
      if (::stat((base + "/fd/" + fd->d_name).c_str(), &target) != 0 || !SameFile(target, event)) continue;
      if (HoldsReadLock(base + "/fdinfo/" + fd->d_name)) {
        found = true;
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return found;
}

}  // namespace

Result<std::unique_ptr<StopWaiter>> StartWaiter(const StopEventOptions& options, logutil::LoggerPtr logger,
                                                StopWaiter::Callback on_event) {
  auto waiter = std::make_unique<LinuxWaiter>(EventPath(options), options.owner,
                                              logger ? std::move(logger) : logutil::StdLogger(), std::move(on_event));
  if (Error err = waiter->Init()) return err;
  return std::unique_ptr<StopWaiter>(std::move(waiter));
}

Error CreateStopEvent(const StopEventOptions& options) {
  const std::string path = EventPath(options);
  if (::geteuid() != options.owner) return Errorf("cannot create event object: %w", PathErr("create", path, EPERM));
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    // A valid file stays, so that proxies already waiting on it stay attached.
    bool valid = !CheckTrusted(fd, path, options.owner) && ReadGeneration(fd, path).ok();
    ::close(fd);
    if (valid) return {};
  }
  const std::string dir = DirOf(path);
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return Errorf("cannot create event object: %w", PathErr("mkdir", dir, errno));
  }
  if (Error err = WriteNewFile(path)) return Errorf("cannot create event object: %w", err);
  return {};
}

Error StopTCP(const StopEventOptions& options) {
  const std::string path = EventPath(options);
  if (::geteuid() != options.owner) return ErrAccessDenied;
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == EACCES || e == EPERM) return ErrAccessDenied;
    return Errorf("cannot get shutdown event: %w", Errorf("cannot open event: %w", PathErr("open", path, e)));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (Error err = CheckTrusted(fd, path, options.owner)) {
    return Errorf("cannot get shutdown event: %w", Errorf("cannot open event: %w", err));
  }
  // A waiting proxy holds a read lock; a write lock that would not conflict
  // with anything means that nobody waits.
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) {
    return Errorf("cannot get shutdown event: %w", PathErr("lock", path, errno));
  }
  struct stat event {}, proxy_exe {};
  const std::string exe = options.proxy_executable.empty() ? "/proc/self/exe" : options.proxy_executable;
  const bool live = probe.l_type != F_UNLCK && ::fstat(fd, &event) == 0 && ::stat(exe.c_str(), &proxy_exe) == 0 &&
                    LiveProxyWaits(event, proxy_exe);
  if (!live) {
    return Errorf("cannot get shutdown event: %w",
                  WrapError("cannot open event: no TCP proxy is waiting on " + path, MakeError<SyscallError>(ENOENT)));
  }
  auto gen = ReadGeneration(fd, path);
  if (!gen) return Errorf("cannot set shutdown event: %w", gen.error());
  std::string content = FormatGeneration(*gen + 1);
  if (::pwrite(fd, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size())) {
    return Errorf("cannot set shutdown event: %w", PathErr("write", path, errno));
  }
  if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0 || ::fsync(fd) != 0) {
    return Errorf("cannot set shutdown event: %w", PathErr("write", path, errno));
  }
  return {};
}

}  // namespace ostra::shutdown

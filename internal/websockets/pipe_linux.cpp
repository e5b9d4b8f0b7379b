// Linux local endpoints: file descriptors read with poll() and a wake-up
// eventfd, so that closing an endpoint ends a Read blocked in another task;
// the descriptor itself is closed once no call is using it any more.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "internal/base/format.h"
#include "internal/base/oserror.h"
#include "internal/websockets/pipe.h"

namespace ostra::websockets {
namespace {

using websocket::ErrClosed;
using websocket::ErrEOF;

// FdEnd owns one descriptor shared by readers, writers and closers.
class FdEnd {
 public:
  explicit FdEnd(int fd) : fd_(fd) {
    int type = 0;
    socklen_t len = sizeof type;
    is_socket_ = getsockopt(fd_, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
  }
  ~FdEnd() {
    if (!fd_closed_) ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
  }

  IOResult Read(uint8_t* buf, size_t n) {
    Use use(this);
    if (!use.ok) return {0, ErrClosed};
    // A socket is tried without waiting first: under load data is there and
    // the poll() would be a wasted system call.
    if (is_socket_ && !closed_.load() && !read_closed_.load()) {
      ssize_t r = ::recv(fd_, buf, n, MSG_DONTWAIT);
      if (r > 0) return {static_cast<size_t>(r), Error()};
      if (r == 0) return {0, ErrEOF};
      if (errno != EAGAIN && errno != EINTR) return {0, Errorf("read: %s", ErrnoText(errno))};
    }
    // The wake-up descriptor is made by the first read that has to wait (an
    // endpoint driven by an event loop never does, and keeps one descriptor
    // fewer); a Close from then on writes it.
    const int wake = WakeFd();
    for (;;) {
      if (closed_.load() || read_closed_.load()) return {0, ErrClosed};
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(p, wake >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) return {0, Errorf("read: %s", ErrnoText(errno))};
      if (closed_.load() || read_closed_.load()) return {0, ErrClosed};
      if (p[0].revents == 0) continue;
      ssize_t r = ::read(fd_, buf, n);
      if (r > 0) return {static_cast<size_t>(r), Error()};
      if (r == 0) return {0, ErrEOF};
      if (errno == EINTR || errno == EAGAIN) continue;
      return {0, Errorf("read: %s", ErrnoText(errno))};
    }
  }

  IOResult Write(const uint8_t* data, size_t n) {
    Use use(this);
    if (!use.ok) return {0, ErrClosed};
    size_t done = 0;
    while (done < n) {
      if (closed_.load()) return {done, ErrClosed};
      ssize_t r = is_socket_ ? ::send(fd_, data + done, n - done, MSG_NOSIGNAL) : ::write(fd_, data + done, n - done);
      if (r >= 0) {
        done += static_cast<size_t>(r);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return {done, Errorf("write: %s", ErrnoText(errno))};
    }
    return {done, Error()};
  }

  // Shutdown half-closes a socket (SHUT_RD or SHUT_WR); on other descriptors it closes them.
  Error Shutdown(int how) {
    if (!is_socket_) return Close();
    // Held open for the call: once closed, the number may already name
    // another process's socket or a new connection of ours.
    Use use(this);
    if (!use.ok || closed_.load()) return ErrClosed;
    if (how == SHUT_RD) {
      read_closed_.store(true);
      Wake();
    }
    if (::shutdown(fd_, how) != 0 && errno != ENOTCONN) return Errorf("shutdown: %s", ErrnoText(errno));
    return Error();
  }

  int fd() const { return fd_; }
  bool is_socket() const { return is_socket_; }

  // Hold keeps the descriptor open until the returned hold is released
  // (nullptr once closed); see BidirectionalPipe::LeaseFds.
  std::shared_ptr<void> Hold() {
    auto use = std::make_shared<Use>(this);
    if (!use->ok) return nullptr;
    return use;
  }

  Error Close() {
    if (closed_.exchange(true)) return ErrClosed;
    Wake();
    std::lock_guard<std::mutex> lock(mu_);
    // A call that just ended may have closed the descriptor already.
    if (is_socket_ && !fd_closed_) ::shutdown(fd_, SHUT_RDWR);
    if (users_ == 0) CloseFdLocked();
    return Error();
  }

 private:
  // Use marks a call in flight, so the descriptor stays open until it ends.
  struct Use {
    explicit Use(FdEnd* e) : end(e) {
      std::lock_guard<std::mutex> lock(end->mu_);
      ok = !end->fd_closed_;
      if (ok) ++end->users_;
    }
    ~Use() {
      if (!ok) return;
      std::lock_guard<std::mutex> lock(end->mu_);
      if (--end->users_ == 0 && end->closed_.load()) end->CloseFdLocked();
    }
    FdEnd* end;
    bool ok;
  };

  void Wake() {
    uint64_t one = 1;
    std::lock_guard<std::mutex> lock(mu_);
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  }
  int WakeFd() {
    std::lock_guard<std::mutex> lock(mu_);
    if (wake_ < 0) wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return wake_;
  }
  void CloseFdLocked() {
    if (fd_closed_) return;
    fd_closed_ = true;
    ::close(fd_);
  }

  const int fd_;
  int wake_ = -1;  // eventfd that ends a poll() on Close (made when first needed; guarded by mu_)
  bool is_socket_ = false;
  std::atomic<bool> closed_{false};
  std::atomic<bool> read_closed_{false};
  std::mutex mu_;          // guards users_ and fd_closed_
  int users_ = 0;          // calls in flight
  bool fd_closed_ = false;  // fd_ has been closed
};

class FdReader final : public websocket::ReadCloser {
 public:
  explicit FdReader(int fd) : end_(fd) {}
  IOResult Read(uint8_t* buf, size_t n) override { return end_.Read(buf, n); }
  Error Close() override { return end_.Close(); }
  std::shared_ptr<void> Hold() { return end_.Hold(); }

 private:
  FdEnd end_;
};

class FdWriter final : public websocket::WriteCloser {
 public:
  explicit FdWriter(int fd) : end_(fd) {}
  IOResult Write(const uint8_t* data, size_t n) override { return end_.Write(data, n); }
  Error Close() override { return end_.Close(); }
  std::shared_ptr<void> Hold() { return end_.Hold(); }

 private:
  FdEnd end_;
};

// HeldFds is a lease made of holds on the endpoint's descriptors.
class HeldFds final : public FdLease {
 public:
  HeldFds(int r, int w, std::shared_ptr<void> read_hold, std::shared_ptr<void> write_hold)
      : read_hold_(std::move(read_hold)), write_hold_(std::move(write_hold)) {
    read_fd = r;
    write_fd = w;
  }
  void ReleaseRead() override { read_hold_.reset(); }
  void ReleaseWrite() override { write_hold_.reset(); }

 private:
  std::shared_ptr<void> read_hold_;
  std::shared_ptr<void> write_hold_;
};

// SetNonBlocking sets O_NONBLOCK; the blocking calls above wait with poll()
// when a descriptor has nothing to give or take, so they keep working.
bool SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// WidenPipe asks for a 1 MiB buffer on a pipe (the usual one is 64 KiB,
// less than two of the tunnel's reads or writes): fewer waits for room and
// wake-ups on both sides of a busy stream. Best effort; a socket or a refusal
// (the system's per-user limit) leaves things as they are.
void WidenPipe(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) (void)::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
}

// Pollable: a pipe or a socket, whose open file description this process
// alone uses in the ways that matter (a terminal's is shared with the shell,
// and regular files cannot be watched).
bool Pollable(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

// NeverWaits: a regular file, or /dev/null or /dev/zero: reads and writes of
// them end at once (or after a disk's short wait) and they cannot be watched,
// so a loop uses them directly. Their open file description stays blocking.
bool NeverWaits(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (S_ISREG(st.st_mode)) return true;
  constexpr unsigned kMemDevices = 1, kNull = 3, kZero = 5;
  return S_ISCHR(st.st_mode) && major(st.st_rdev) == kMemDevices &&
         (minor(st.st_rdev) == kNull || minor(st.st_rdev) == kZero);
}

// LoopUse reports how an event loop can use a standard descriptor; false
// for a terminal or anything else, which only blocking calls on threads may use.
bool LoopUse(int fd, FdUse* use) {
  *use = Pollable(fd) ? FdUse::kWatch : FdUse::kDirect;
  return *use == FdUse::kWatch || NeverWaits(fd);
}

// ReadyForLoop makes a watched descriptor non-blocking (and a pipe's buffer wider).
bool ReadyForLoop(int fd, FdUse use) {
  if (use != FdUse::kWatch) return true;
  WidenPipe(fd);
  return SetNonBlocking(fd);
}

class SocketPipe final : public BidirectionalPipe {
 public:
  explicit SocketPipe(int fd) : end_(fd) { pollable_ = end_.is_socket() && SetNonBlocking(fd); }
  Error Close() override { return end_.Close(); }
  Error CloseRead() override { return end_.Shutdown(SHUT_RD); }
  Error CloseWrite() override { return end_.Shutdown(SHUT_WR); }
  IOResult Read(uint8_t* buf, size_t n) override { return end_.Read(buf, n); }
  IOResult Write(const uint8_t* data, size_t n) override { return end_.Write(data, n); }
  std::unique_ptr<FdLease> LeaseFds() override {
    if (!pollable_) return nullptr;
    auto hold = end_.Hold();
    if (!hold) return nullptr;
    return std::make_unique<HeldFds>(end_.fd(), end_.fd(), hold, hold);
  }

 private:
  FdEnd end_;
  bool pollable_ = false;
};

// StdioPipe is standard input and output; an event loop may use them
// directly when each is a pipe or a socket (as under an SSH client), a
// regular file or /dev/null (a redirection), so that a file on one side
// does not put the other on a thread too.
class StdioPipe final : public BidirectionalPipe {
 public:
  StdioPipe() : reader_(std::make_shared<FdReader>(STDIN_FILENO)), writer_(std::make_shared<FdWriter>(STDOUT_FILENO)) {
    // Both or neither: a terminal on one side leaves both to threads.
    pollable_ = LoopUse(STDIN_FILENO, &read_use_) && LoopUse(STDOUT_FILENO, &write_use_) &&
                ReadyForLoop(STDIN_FILENO, read_use_) && ReadyForLoop(STDOUT_FILENO, write_use_);
  }
  Error Close() override {
    if (Error err = reader_->Close()) return err;
    return writer_->Close();
  }
  Error CloseRead() override { return reader_->Close(); }
  Error CloseWrite() override { return writer_->Close(); }
  IOResult Read(uint8_t* buf, size_t n) override { return reader_->Read(buf, n); }
  IOResult Write(const uint8_t* data, size_t n) override { return writer_->Write(data, n); }
  std::unique_ptr<FdLease> LeaseFds() override {
    if (!pollable_) return nullptr;
    auto r = reader_->Hold();
    auto w = writer_->Hold();
    if (!r || !w) return nullptr;
    auto lease = std::make_unique<HeldFds>(STDIN_FILENO, STDOUT_FILENO, r, w);
    lease->read_use = read_use_;
    lease->write_use = write_use_;
    return lease;
  }

 private:
  std::shared_ptr<FdReader> reader_;
  std::shared_ptr<FdWriter> writer_;
  bool pollable_ = false;
  FdUse read_use_ = FdUse::kWatch;
  FdUse write_use_ = FdUse::kWatch;
};

}  // namespace

Error PipeWrapper::Close() {
  if (Error err = Reader->Close()) return err;
  return Writer->Close();
}

std::shared_ptr<websocket::ReadCloser> NewFdReader(int fd) { return std::make_shared<FdReader>(fd); }
std::shared_ptr<websocket::WriteCloser> NewFdWriter(int fd) { return std::make_shared<FdWriter>(fd); }
std::shared_ptr<BidirectionalPipe> NewStdioPipe() { return std::make_shared<StdioPipe>(); }
std::shared_ptr<BidirectionalPipe> NewSocketPipe(int fd) { return std::make_shared<SocketPipe>(fd); }

}  // namespace ostra::websockets

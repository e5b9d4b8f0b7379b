// The Linux transport: Unix stream sockets in the runtime directory.
//
// Listen takes a lock file beside the socket for as long as it listens, so a
// second listener (in any process) is refused while a socket file left by a
// crashed one is replaced. Accepted peers are identified by SO_PEERCRED
// (never by anything they send) before anything is read from them, and
// admitted within per-uid limits (peer_limits.h); a signed listener checks
// their executable in a task of its own, off the accept path.
// Dial waits at most 2 s and refuses a listener that belongs to neither root
// nor the calling user.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

#include "internal/base/task.h"

#include "internal/base/format.h"
#include "internal/base/fsutil.h"
#include "internal/base/oserror.h"
#include "internal/logutil/logger.h"
#include "internal/rpcutil/frame_io.h"
#include "internal/rpcutil/framing.h"
#include "internal/rpcutil/peer_limits.h"
#include "internal/rpcutil/peerverify.h"
#include "internal/rpcutil/publish_linux.h"
#include "internal/rpcutil/transport.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace ostra::rpcutil {

const Error ErrListenerClosed = NewError("use of closed network connection");

namespace {

constexpr const char* kUnsignedBanner = "******** Executable unsigned. Not for production use. ********";
constexpr int kDialWaitSeconds = 2;
constexpr size_t kReadChunk = 64 * 1024;
std::atomic<int64_t> g_stall_ms{10000};

// stdlog returns the process-wide default logger. Connections and listeners
// hold their own reference, so that one ending while the process exits still
// has a logger.
logutil::LoggerPtr stdlog() { return logutil::StdLogger(); }

Error syscallErr(const char* op, int err) { return WrapError(Sprintf("%s: %s", op, ErrnoText(err)), MakeError<SyscallError>(err)); }

// peerOf asks the kernel who is at the other end of a connected socket.
Result<PeerProcess> peerOf(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Errorf("error getting pid: %v", syscallErr("getsockopt SO_PEERCRED", errno));
  }
  PeerProcess p;
  p.pid = cred.pid;
  p.uid = cred.uid;
  int pidfd = -1;
  len = sizeof pidfd;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 && pidfd >= 0) p.pidfd = pidfd;
  return p;
}

struct PidfdCloser {
  int fd;
  ~PidfdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

bool fillAddr(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

// unixConnection is one connected, non-blocking socket. The RPC layer takes
// it over with MakeFrameIO (served on an event loop); Receive and Send are
// the blocking forms for anything else.
class unixConnection final : public MSGConnection,
                             public FrameIOSource,
                             public std::enable_shared_from_this<unixConnection> {
 public:
  unixConnection(int fd, std::string session, UidSlotPtr slot)
      : fd_(fd), session_(std::move(session)), slot_(std::move(slot)) {}
  ~unixConnection() override { ::close(fd_); }

  Error Close() override {
    if (closed_.exchange(true)) return Error();
    if (!slot_ || ConnectionLinesAllowed(log_)) log_->Printf("closed connection");
    // shutdown wakes a Receive or Send blocked on the socket (and the loop
    // watching it); the descriptor itself is closed only when the last user
    // lets go of the connection, so its number cannot be reused while a
    // task still holds it.
    ::shutdown(fd_, SHUT_RDWR);
    std::lock_guard<std::mutex> lock(mu_);
    slot_.reset();  // the uid's place is free again
    return Error();
  }

  Result<std::optional<Message>> Receive() override {
    auto fail = [this](const Error& cause) -> Error {
      Close();
      return Errorf("couldn't read message from endpoint: %v", cause);
    };
    char buf[kReadChunk];
    // The stall limit runs from the first byte of a frame to its last.
    std::chrono::steady_clock::time_point frame_deadline{};
    for (;;) {
      FrameDecoder::Outcome got = dec_.Next();
      if (got.status == FrameDecoder::Status::kFrame) return std::move(got.message);
      if (got.status == FrameDecoder::Status::kError) return fail(got.err);
      if (closed_.load()) return fail(NewError("use of closed network connection"));
      int wait_ms = -1;
      if (dec_.Partial()) {
        auto now = std::chrono::steady_clock::now();
        if (frame_deadline == std::chrono::steady_clock::time_point{}) frame_deadline = now + FrameStallTimeout();
        if (now >= frame_deadline) {
          return fail(Errorf("frame unfinished after %d ms", static_cast<int64_t>(FrameStallTimeout().count())));
        }
        wait_ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(frame_deadline - now).count() + 1);
      }
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, wait_ms);
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) continue;  // the deadline is checked above
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return fail(syscallErr("read", errno));
      if (n == 0) return fail(closed_.load() ? NewError("use of closed network connection") : NewError("EOF"));
      dec_.Feed(std::string_view(buf, static_cast<size_t>(n)));
    }
  }

  Error Send(const Message& m) override {
    std::string frame = EncodeFrame(m);
    size_t off = 0;
    // A stream socket may take fewer bytes than offered: write the rest.
    while (off < frame.size()) {
      ssize_t n = ::send(fd_, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      if (n < 0) return Errorf("couldn't write message to endpoint: %v", syscallErr("write", errno));
      off += static_cast<size_t>(n);
    }
    return Error();
  }

  std::string SessionId() const override { return session_; }

  FrameIOPtr MakeFrameIO() override { return NewStreamFrameIO(fd_, shared_from_this()); }
  UidSlotPtr Slot() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return slot_;
  }

 private:
  const int fd_;
  const std::string session_;
  std::atomic<bool> closed_{false};
  FrameDecoder dec_;  // used only by the receiving task
  mutable std::mutex mu_;  // guards slot_
  UidSlotPtr slot_;        // the peer uid's admission (accepted connections only)
  const logutil::LoggerPtr log_ = stdlog();
};

// acceptQueue holds the connections whose peers passed the signature check
// off the accept path; shared with the checking tasks, which may outlive the
// listener.
struct acceptQueue {
  explicit acceptQueue(int wake) : wake_fd(wake) {}
  ~acceptQueue() { ::close(wake_fd); }
  void Wake() {
    uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }
  const int wake_fd;  // eventfd: Close was called or a checked peer is ready
  std::mutex mu;      // guards the fields below
  std::deque<MSGConnectionPtr> ready;
  bool closed = false;
};

class unixListener final : public MSGListener {
 public:
  unixListener(int fd, int wake_fd, int lock_fd, std::string path, ino_t ino, bool is_signed, std::string published)
      : fd_(fd), queue_(std::make_shared<acceptQueue>(wake_fd)), lock_fd_(lock_fd), path_(std::move(path)), ino_(ino),
        signed_(is_signed), published_(std::move(published)) {}
  ~unixListener() override {
    Close();
    ::close(fd_);
  }

  // Accept reads nothing from a client: its uid comes from the kernel and is
  // admitted or refused at once; a signed listener checks the client's
  // executable in a task of its own and hands the connection out when it
  // passed, so that no client can hold Accept for the others.
  Result<MSGConnectionPtr> Accept() override {
    auto closedErr = [] { return Errorf("accept(): error accepting client connection: %w", ErrListenerClosed); };
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(queue_->mu);
        if (!queue_->ready.empty()) {
          MSGConnectionPtr c = std::move(queue_->ready.front());
          queue_->ready.pop_front();
          return c;
        }
      }
      if (closed_.load()) return closedErr();
      pollfd p[2] = {{fd_, POLLIN, 0}, {queue_->wake_fd, POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Errorf("accept(): error accepting client connection: %w", syscallErr("poll", errno));
      if (p[1].revents & POLLIN) {
        uint64_t n;
        (void)!::read(queue_->wake_fd, &n, sizeof n);
        continue;  // closed, or a checked client is ready
      }
      if (!(p[0].revents & POLLIN)) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
        if (errno == EMFILE || errno == ENFILE) {
          // Out of descriptors: give the others a moment to close rather than spin.
          ::poll(nullptr, 0, 50);
          continue;
        }
        return Errorf("accept(): error accepting client connection: %w", syscallErr("accept", errno));
      }
      auto peer = peerOf(c);
      if (!peer.ok()) {
        if (ConnectionLinesAllowed(log_)) log_->Printf("accept(): error getting client pid: %v", peer.error());
        ::close(c);
        continue;
      }
      auto slot = AcquireConnection(peer->uid);
      if (!slot.ok()) {
        // Refused before anything is read; the client learns why from one
        // frame that its RPC layer reports (the refusal was logged, rate-limited).
        std::string frame = EncodeFrame({{kErrorString, slot.error().Text()}});
        (void)!::send(c, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (peer->pidfd >= 0) ::close(peer->pidfd);
        ::close(c);
        continue;
      }
      std::string session = SessionIdOfUid(peer->uid);
      if (ConnectionLinesAllowed(log_)) log_->Printf("logon sid for pid [%d]: %s", peer->pid, session);
      if (!signed_) {
        if (peer->pidfd >= 0) ::close(peer->pidfd);
        return MSGConnectionPtr(std::make_shared<unixConnection>(c, session, std::move(*slot)));
      }
      checkInBackground(c, *peer, session, std::move(*slot));
    }
  }

  Error Close() override {
    if (closed_.exchange(true)) return Error();
    log_->Printf("closed listener");
    {
      std::lock_guard<std::mutex> lock(queue_->mu);
      queue_->closed = true;
      queue_->ready.clear();
    }
    queue_->Wake();
    // Remove the socket file only if it is still the one this listener made.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == ino_) ::unlink(path_.c_str());
    if (!published_.empty()) ::unlink(published_.c_str());
    ::close(lock_fd_);  // releases the lock: another listener may start
    return Error();
  }

 private:
  // checkInBackground verifies a client's executable in a task of its own
  // (bounded in time by the check's deadline; the client's uid slot stays
  // taken meanwhile, so one user cannot start unboundedly many).
  void checkInBackground(int c, PeerProcess peer, std::string session, UidSlotPtr slot) {
    auto queue = queue_;
    auto log = log_;
    auto conn = std::make_shared<unixConnection>(c, session, std::move(slot));
    Error err = Go([queue, log, conn, peer] {
      PidfdCloser pidfd{peer.pidfd};
      if (Error bad = verifyPeer(peer)) {
        log->Printf("accept(): unable to verify client signature %v: %v", "client lacks proper signing", bad);
        conn->Close();
        return;
      }
      std::lock_guard<std::mutex> lock(queue->mu);
      if (queue->closed) return;
      queue->ready.push_back(conn);
      queue->Wake();
    });
    if (err) {
      if (peer.pidfd >= 0) ::close(peer.pidfd);
      log->Printf("accept(): unable to verify client signature %v: %v", "client lacks proper signing", err);
      conn->Close();
    }
  }

  const int fd_;
  const std::shared_ptr<acceptQueue> queue_;
  const int lock_fd_;  // holds the flock that marks this endpoint as served
  const std::string path_;
  const ino_t ino_;
  const bool signed_;
  const std::string published_;  // the file naming this process for unprivileged clients, or ""
  std::atomic<bool> closed_{false};
  const logutil::LoggerPtr log_ = stdlog();
};

// checkRuntimeDir refuses a directory that other users could write to, where
// they could replace the socket or the files beside it.
Error checkRuntimeDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return PathErr("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return Errorf("runtime directory %s is not a directory", dir);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (st.st_uid != ::geteuid() && st.st_uid != 0)) {
    return Errorf("runtime directory %s is writable by other users", dir);
  }
  return Error();
}

class unixSystem final : public MSGSystem {
 public:
  Result<MSGListenerPtr> Listen(const EndpointNamePtr& endpoint) override {
    auto* ep = dynamic_cast<const EndpointNameUnix*>(endpoint.get());
    if (!ep) return Errorf("listen(): invalid endpoint name type for WNP: %s", TypeNameOf(endpoint));
    const std::string& path = ep->Name;
    auto failed = [&](const Error& cause) { return Errorf("err with server listening to named pipe %s: %v", path, cause); };
    std::string dir = DirName(path);
    if (Error err = MkdirAll(dir, 0755)) return failed(err);
    if (Error err = checkRuntimeDir(dir)) return failed(err);

    std::string lock_path = path + ".lock";
    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return failed(PathErr("open", lock_path, errno));
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      ::close(lock_fd);
      if (e == EWOULDBLOCK) return failed(Errorf("bind %s: address already in use", path));
      return failed(PathErr("flock", lock_path, e));
    }
    auto undo = [&](int fd) {
      if (fd >= 0) ::close(fd);
      ::close(lock_fd);
    };
    // Holding the lock, any socket file present was left by a listener that is gone.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      int e = errno;
      undo(-1);
      return failed(PathErr("remove", path, e));
    }
    sockaddr_un addr;
    if (!fillAddr(path, &addr)) {
      undo(-1);
      return failed(Errorf("bind %s: %s", path, ErrnoText(ENAMETOOLONG)));
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      undo(-1);
      return failed(syscallErr("socket", errno));
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      int e = errno;
      undo(fd);
      return failed(Errorf("bind %s: %s", path, ErrnoText(e)));
    }
    // Any local user may connect, as any signed-in user may open the endpoint.
    struct stat st {};
    if (::chmod(path.c_str(), 0666) != 0 || ::lstat(path.c_str(), &st) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      int e = errno;
      ::unlink(path.c_str());
      undo(fd);
      return failed(Errorf("listen %s: %s", path, ErrnoText(e)));
    }
    int wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0) {
      int e = errno;
      ::unlink(path.c_str());
      undo(fd);
      return failed(syscallErr("eventfd", e));
    }

    bool is_signed = true;
    if (Error err = verifyOwnProcess()) {
      stdlog()->Printf("listen(): unable to verify this process's signature: %v", err);
      stdlog()->Printf("%s", kUnsignedBanner);
      is_signed = false;
    }
    // A root listener names itself in a root-owned file so that clients of
    // other users, who may not inspect a root process, can check it.
    std::string published;
    if (::geteuid() == 0) {
      published = PublishedPathFor(path);
      if (Error err = PublishListenerProcess(published)) {
        ::close(wake);
        ::unlink(path.c_str());
        undo(fd);
        return Errorf("listen(): error appending ACE to current process: %w", err);
      }
    }
    return MSGListenerPtr(std::make_shared<unixListener>(fd, wake, lock_fd, path, st.st_ino, is_signed, published));
  }

  Result<MSGConnectionPtr> Dial(const EndpointNamePtr& endpoint) override {
    auto* ep = dynamic_cast<const EndpointNameUnix*>(endpoint.get());
    if (!ep) return Errorf("dial(): invalid endpoint name type for WNP: %s", TypeNameOf(endpoint));
    const std::string& path = ep->Name;
    Error refused = Errorf("dial: connection refused for endpoint %s", path);
    sockaddr_un addr;
    if (!fillAddr(path, &addr)) return refused;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return refused;
    // A listener whose backlog is full makes connect wait; at most 2 s.
    timeval tv{kDialWaitSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return refused;
    }
    timeval none{0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);

    auto peer = peerOf(fd);
    if (!peer.ok()) {
      ::close(fd);
      return Errorf("dial(): error getting server pid: %w", peer.error());
    }
    PidfdCloser pidfd{peer->pidfd};
    // Only root (the service) or the user itself may serve this user.
    if (peer->uid != 0 && peer->uid != ::geteuid()) {
      ::close(fd);
      return Errorf("dial(): error verifying server signature %w: %v", NewError("server lacks proper signing"),
                    Errorf("server runs as uid %d, neither root nor this user", peer->uid));
    }
    if (Error err = verifyOwnProcess()) {
      stdlog()->Printf("dial(): unable to verify this process's signature: %v", err);
      stdlog()->Printf("%s", kUnsignedBanner);
    } else {
      Error bad = verifyPeer(*peer);
      if (bad && peer->uid == 0 && peer->uid != ::geteuid()) {
        // This user may not inspect a root process: check the executable
        // that the service named in its root-owned file instead.
        bad = VerifyPublishedListener(PublishedPathFor(path), *peer, bad);
      }
      if (bad) {
        ::close(fd);
        return Errorf("dial(): error verifying server signature %w: %v", NewError("server lacks proper signing"), bad);
      }
    }
    // The RPC layer serves the socket on an event loop: no blocking reads.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return MSGConnectionPtr(std::make_shared<unixConnection>(fd, "", nullptr));
  }

 private:
  static std::string TypeNameOf(const EndpointNamePtr& endpoint) {
    if (!endpoint) return "<nil>";
    const EndpointName& e = *endpoint;
    return TypeName(typeid(e));
  }
};

}  // namespace

MSGSystemPtr NewMSGSystem() { return std::make_shared<unixSystem>(); }

void SetFrameStallTimeout(std::chrono::milliseconds timeout) { g_stall_ms.store(timeout.count()); }

std::chrono::milliseconds FrameStallTimeout() { return std::chrono::milliseconds(g_stall_ms.load()); }

}  // namespace ostra::rpcutil

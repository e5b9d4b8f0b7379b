// The listening socket on Linux: a blocking accept that Close wakes with
// shutdown(), which makes the kernel fail the accept with EINVAL.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/base/format.h"
#include "internal/base/oserror.h"
#include "internal/tcpproxy/listener.h"

namespace ostra::tcpproxy {

// Parses the IPv4 address, binds port 0 so the kernel picks a port, listens, then reads the chosen
// port back with getsockname.
Result<std::shared_ptr<Listener>> Listener::Listen(const std::string& ip) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) {
    return Errorf("listen tcp %s:0: invalid IPv4 address", ip);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("listen tcp %s:0: socket: %s", ip, ErrnoText(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // A failure of either bind or listen closes the descriptor before returning.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || ::listen(fd, SOMAXCONN) < 0) {
    int err = errno;
    ::close(fd);
    return Errorf("listen tcp %s:0: bind: %s", ip, ErrnoText(err));
  }
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0) {
    int err = errno;
    ::close(fd);
    return Errorf("listen tcp %s:0: getsockname: %s", ip, ErrnoText(err));
  }
  uint16_t port = ntohs(sa.sin_port);
  return std::shared_ptr<Listener>(new Listener(fd, Sprintf("%s:%d", ip, port), port));
}

// Only the destructor closes the descriptor; Close merely shuts it down. So an accept4 running
// alongside Close never acts on a reused descriptor number.
Listener::~Listener() { ::close(fd_); }

namespace {
// Keeps the errno so AcceptErrno can recover it. EINVAL, which shutdown causes, is shown as the
// closed-connection text.
class AcceptError final : public ErrorImpl {
 public:
  AcceptError(std::string addr, int err) : addr(std::move(addr)), err(err) {}
  std::string Text() const override {
    if (err == EINVAL) return Sprintf("accept tcp %s: use of closed network connection", addr);
    return Sprintf("accept tcp %s: %s", addr, ErrnoText(err));
  }
  std::string addr;
  int err;
};
}  // namespace

Result<int> Listener::Accept() {
  for (;;) {
    if (closed_.load()) return MakeError<AcceptError>(addr_, EINVAL);
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      // A connection accepted while Close raced is dropped, and the next pass returns the closed
      // error.
      if (closed_.load()) {
        ::close(fd);
        continue;
      }
      // The proxy passes on whatever it reads as whole messages: small
      // writes back to the program (an SSH keystroke's echo) go out at once.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    // After a Close, whatever errno the kernel gave is reported as EINVAL, so callers see the
    // closed text.
    return MakeError<AcceptError>(addr_, closed_.load() ? EINVAL : errno);
  }
}

void Listener::Close() {
  // The exchange lets only the first Close shut the socket down; later calls return at once.
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

int AcceptErrno(const Error& err) {
  auto* a = As<AcceptError>(err);
  return a ? a->err : 0;
}

bool TemporaryAcceptError(int err) {
  switch (err) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EINTR: case EAGAIN:
    case EPROTO: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH:
    case EOPNOTSUPP: case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// From 0 the delay goes 5, 10, 20 … 640 ms, then 1280 is capped to 1000 ms, where it stays.
std::chrono::milliseconds NextAcceptDelay(std::chrono::milliseconds previous) {
  if (previous.count() <= 0) return std::chrono::milliseconds(5);
  return std::min(previous * 2, std::chrono::milliseconds(1000));
}

}  // namespace ostra::tcpproxy

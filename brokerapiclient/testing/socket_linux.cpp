// Socket operations of the tests' servers on Linux.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "brokerapiclient/testing/socket.h"

namespace ostra::testing {

int ListenLoopbackOn(int port, int* bound) {
  // SOCK_CLOEXEC keeps tools started with fork/exec from inheriting the listener.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;  // a port a previous server left in TIME_WAIT can be served again at once
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port 0 asks the system for a free port, and getsockname below reads back which one it gave.
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Each failure closes the socket, so nothing is left open when -1 comes back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *bound = ntohs(a.sin_port);
  return fd;
}

void CloseSocket(int fd) { ::close(fd); }

int AcceptWithin(int listener, int timeout_ms) {
  pollfd p{listener, POLLIN, 0};
  // The result is -1 both on timeout and on a failed poll.
  if (::poll(&p, 1, timeout_ms) <= 0) return -1;
  // accept4 itself can still give -1, which callers treat like "none came".
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Shutting both directions makes a thread blocked on fd see end of file or an error at once.
void ShutdownSocket(int fd) { ::shutdown(fd, SHUT_RDWR); }

void SetReceiveTimeout(int fd, int timeout_ms) {
  // The milliseconds are split into seconds and microseconds: 30000 gives {30, 0}, and 1500 gives
  // {1, 500000}.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void IgnoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace ostra::testing

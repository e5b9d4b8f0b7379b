// Socket helpers for the loop's tests on Linux: a socketpair and the plain
// calls.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/evloop/testsock.h"

namespace ostra::evloop::testsock {

// Creates the pair already non-blocking and close-on-exec, so no later fcntl call is needed; on
// failure socketpair leaves errno set and nothing open.
bool StreamPair(int sv[2]) { return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) == 0; }

// MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE, which
// would end the test process.
int Send(int fd, const char* data, int n) { return static_cast<int>(::send(fd, data, static_cast<size_t>(n), MSG_NOSIGNAL)); }

int Recv(int fd, char* buf, int n) { return static_cast<int>(::recv(fd, buf, static_cast<size_t>(n), 0)); }

void ShutdownWrite(int fd) { ::shutdown(fd, SHUT_WR); }

void Close(int fd) { ::close(fd); }

// The accepted socket is close-on-exec but blocking, since no SOCK_NONBLOCK is passed.
int Accept(int listen_fd) { return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC); }

bool NoDelay(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
}

// The socket is non-blocking before connect, so connect usually returns -1 with EINPROGRESS; that
// result is ignored and the caller learns the outcome by watching the socket.
int StartConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

}  // namespace ostra::evloop::testsock

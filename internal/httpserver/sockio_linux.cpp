// Linux sockets behind sockio.h: send with MSG_NOSIGNAL | MSG_DONTWAIT,
// recv, shutdown, close and getpeername; EINTR is retried here.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/format.h"
#include "internal/httpserver/sockio.h"

namespace ostra::httpserver::sockio {

namespace {

// Maps a call result to IO: n >= 0 is bytes moved (0 is end of stream on receive). A failure is
// -1, with `again` set only for EAGAIN or EWOULDBLOCK.
IO outcome(ssize_t n) {
  if (n >= 0) return IO{static_cast<long>(n), false};
  return IO{-1, errno == EAGAIN || errno == EWOULDBLOCK};
}

}  // namespace

IO SendSome(int fd, const char* data, size_t len) {
  ssize_t n;
  // The call is retried while a signal interrupts it, so callers never see EINTR.
  do {
    // MSG_NOSIGNAL keeps a gone peer from raising SIGPIPE. MSG_DONTWAIT makes this call
    // non-blocking whatever the socket's mode.
    n = ::send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return outcome(n);
}

IO RecvSome(int fd, char* buf, size_t len) {
  ssize_t n;
  do {
    n = ::recv(fd, buf, len, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return outcome(n);
}

void ShutdownWrite(int fd) { ::shutdown(fd, SHUT_WR); }

void Close(int fd) { ::close(fd); }

std::string PeerAddr(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  char ip[INET_ADDRSTRLEN];
  // Only IPv4 peers are formatted; any other family returns "".
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET ||
      inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip) == nullptr) {
    return "";
  }
  return Sprintf("%s:%d", std::string(ip), ntohs(a.sin_port));
}

}  // namespace ostra::httpserver::sockio

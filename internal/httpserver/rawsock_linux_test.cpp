// POSIX sockets behind the tests' rawsock.h.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "internal/httpserver/rawsock_test.h"

namespace ostra::httpserver::testing::rawsock {

// *fd is left holding the socket even when connect fails, so the caller must still Close it. It is
// -1 only when socket() itself fails.
bool Connect(uint16_t port, int* fd) {
  *fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (*fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool SendAll(int fd, const char* data, size_t len) {
  // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE failure instead of a SIGPIPE. This is
  // a single send, so a short write also counts as failure.
  return send(fd, data, len, MSG_NOSIGNAL) == static_cast<ssize_t>(len);
}

bool WaitReadable(int fd, int millis) {
  pollfd p{fd, POLLIN, 0};
  // A timeout (0) or a poll error (-1) both give false.
  return poll(&p, 1, millis) > 0;
}

long Recv(int fd, char* buf, size_t len) { return recv(fd, buf, len, 0); }

void Close(int fd) {
  if (fd >= 0) close(fd);
}

}  // namespace ostra::httpserver::testing::rawsock

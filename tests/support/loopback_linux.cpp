// Loopback listening sockets and free ports for tests.
#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostra::testing {

LoopbackListener ListenLoopback(int backlog) {
  LoopbackListener out;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding port 0 (addr is zeroed) lets the system choose a free port, and getsockname reads that
  // port back into addr; any failed step closes the socket and returns fd -1, port 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return out;
  }
  out.fd = fd;
  out.port = ntohs(addr.sin_port);
  return out;
}

int FreeLoopbackPort() {
  LoopbackListener l = ListenLoopback(1);
  // The socket is closed at once, so the port is only known to have been free; when no listener
  // could be made this returns 0.
  if (l.fd >= 0) ::close(l.fd);
  return l.port;
}

}  // namespace ostra::testing

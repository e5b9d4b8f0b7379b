// Winsock behind the tests' rawsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>

#include "internal/evloop/loop.h"
#include "internal/httpserver/rawsock_test.h"

namespace ostra::httpserver::testing::rawsock {

namespace {

// Casts through unsigned int, so the int's 32 bits are widened without sign extension. This undoes
// the int cast in Connect.
SOCKET S(int fd) { return static_cast<SOCKET>(static_cast<uintptr_t>(static_cast<unsigned int>(fd))); }

}  // namespace

bool Connect(uint16_t port, int* fd) {
  *fd = -1;
  // StartSockets returns an error value (true when set); Winsock must be started before any socket
  // call.
  if (evloop::StartSockets()) return false;
  // WSA_FLAG_NO_HANDLE_INHERIT keeps child processes from inheriting the socket, as SOCK_CLOEXEC
  // does on Linux.
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return false;
  *fd = static_cast<int>(s);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool SendAll(int fd, const char* data, size_t len) {
  // Loops over partial sends, so the whole buffer goes out. Each call is capped at INT_MAX because
  // send takes an int length.
  while (len > 0) {
    int n = ::send(S(fd), data, len > INT_MAX ? INT_MAX : static_cast<int>(len), 0);
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool WaitReadable(int fd, int millis) {
  WSAPOLLFD p{};
  p.fd = S(fd);
  p.events = POLLRDNORM;
  return ::WSAPoll(&p, 1, millis) > 0;
}

long Recv(int fd, char* buf, size_t len) {
  int n = ::recv(S(fd), buf, len > INT_MAX ? INT_MAX : static_cast<int>(len), 0);
  // SOCKET_ERROR becomes -1, as rawsock_test.h promises.
  return n == SOCKET_ERROR ? -1 : n;
}

void Close(int fd) {
  if (fd >= 0) ::closesocket(S(fd));
}

}  // namespace ostra::httpserver::testing::rawsock

// Loopback listening sockets and free ports for tests, on Winsock. The
// socket handle is passed on as an int: Windows keeps kernel handles within
// 32 bits.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "tests/support/loopback.h"

namespace ostra::testing {

LoopbackListener ListenLoopback(int backlog) {
  LoopbackListener out;
  // Winsock counts its users: this start is never undone, so sockets stay
  // usable for the rest of the test process.
  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return out;
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return out;
  // A second listener on the same port must fail, as on Linux without SO_REUSEPORT.
  BOOL exclusive = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, backlog) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::closesocket(s);
    return out;
  }
  out.fd = static_cast<int>(s);
  out.port = ntohs(addr.sin_port);
  return out;
}

int FreeLoopbackPort() {
  LoopbackListener l = ListenLoopback(1);
  if (l.fd >= 0) ::closesocket(static_cast<SOCKET>(l.fd));
  return l.port;
}

}  // namespace ostra::testing

// Socket operations of the tests' servers on Windows (Winsock; the int holds
// a SOCKET).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "brokerapiclient/testing/socket.h"

namespace ostra::testing {

int ListenLoopbackOn(int port, int* bound) {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA wsa;
    (void)::WSAStartup(MAKEWORD(2, 2), &wsa);  // kept for the life of the test process
  });
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return -1;
  // No SO_REUSEADDR: on Windows it would let a second listener take a port in use.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 64) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::closesocket(s);
    return -1;
  }
  *bound = ntohs(a.sin_port);
  return int(s);
}

void CloseSocket(int fd) { ::closesocket(SOCKET(fd)); }

int AcceptWithin(int listener, int timeout_ms) {
  WSAPOLLFD p{SOCKET(listener), POLLRDNORM, 0};
  if (::WSAPoll(&p, 1, timeout_ms) <= 0) return -1;
  const SOCKET s = ::accept(SOCKET(listener), nullptr, nullptr);
  return s == INVALID_SOCKET ? -1 : int(s);
}

void ShutdownSocket(int fd) { ::shutdown(SOCKET(fd), SD_BOTH); }

void SetReceiveTimeout(int fd, int timeout_ms) {
  const DWORD ms = DWORD(timeout_ms);
  ::setsockopt(SOCKET(fd), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

void IgnoreBrokenPipes() {}

}  // namespace ostra::testing

// Socket operations of the tests' servers on Windows (Winsock; the int holds
// a SOCKET).
#include <winsock2.h>

#include "brokerapiclient/testing/socket.h"

namespace ostra::testing {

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

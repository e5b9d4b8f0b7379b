// Winsock behind sockio.h. The accepted sockets are non-blocking (they take
// that from the listening socket), so send and recv never wait; Winsock
// raises no signal when the peer has gone.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>

#include "internal/base/format.h"
#include "internal/httpserver/sockio.h"

namespace ostra::httpserver::sockio {

namespace {

SOCKET S(int fd) { return static_cast<SOCKET>(static_cast<uintptr_t>(static_cast<unsigned int>(fd))); }

// chunk bounds one call's length to what Winsock's int length can carry.
int chunk(size_t len) { return len > INT_MAX ? INT_MAX : static_cast<int>(len); }

IO outcome(int n) {
  if (n != SOCKET_ERROR) return IO{n, false};
  return IO{-1, ::WSAGetLastError() == WSAEWOULDBLOCK};
}

}  // namespace

IO SendSome(int fd, const char* data, size_t len) { return outcome(::send(S(fd), data, chunk(len), 0)); }

IO RecvSome(int fd, char* buf, size_t len) { return outcome(::recv(S(fd), buf, chunk(len), 0)); }

void ShutdownWrite(int fd) { ::shutdown(S(fd), SD_SEND); }

void Close(int fd) { ::closesocket(S(fd)); }

std::string PeerAddr(int fd) {
  sockaddr_in a{};
  int len = sizeof a;
  char ip[INET_ADDRSTRLEN];
  if (::getpeername(S(fd), reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET ||
      ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip) == nullptr) {
    return "";
  }
  return Sprintf("%s:%d", std::string(ip), ntohs(a.sin_port));
}

}  // namespace ostra::httpserver::sockio

// Socket helpers for the loop's tests on Winsock: a loopback TCP pair in
// place of socketpair, and the plain calls on SOCKETs passed as ints.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "internal/evloop/loop.h"
#include "internal/evloop/testsock.h"

namespace ostra::evloop::testsock {

namespace {

// Goes through unsigned int before widening, so a SOCKET stored as a negative int is zero-extended
// back to its value instead of sign-extended.
SOCKET S(int fd) { return static_cast<SOCKET>(static_cast<uintptr_t>(static_cast<unsigned int>(fd))); }

SOCKET NewSocket() {
  // StartSockets runs WSAStartup once per process; its failure shows up here as INVALID_SOCKET,
  // like any other socket failure.
  if (StartSockets()) return INVALID_SOCKET;
  return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}

// The ioctlsocket result is not checked.
void NonBlocking(SOCKET s) {
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
}

}  // namespace

// The zeroed address has port 0, so bind picks a free loopback port and getsockname reads it back
// for connect; the sockets are still blocking, so connect completes before accept is called.
bool StreamPair(int sv[2]) {
  SOCKET ln = NewSocket();
  if (ln == INVALID_SOCKET) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  SOCKET a = INVALID_SOCKET, b = INVALID_SOCKET;
  if (::bind(ln, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(ln, 1) == 0 &&
      ::getsockname(ln, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    a = NewSocket();
    if (a != INVALID_SOCKET && ::connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      b = ::accept(ln, nullptr, nullptr);
    }
  }
  ::closesocket(ln);
  // b is set only after a connected, so a is the only socket that can be open here; ln is already
  // closed.
  if (a == INVALID_SOCKET || b == INVALID_SOCKET) {
    if (a != INVALID_SOCKET) ::closesocket(a);
    return false;
  }
  // TCP_NODELAY on both ends makes small test writes go out at once rather than wait for earlier
  // data to be acknowledged.
  BOOL one = TRUE;
  ::setsockopt(a, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  ::setsockopt(b, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  // Non-blocking mode is set only now, after the blocking connect and accept above have finished.
  NonBlocking(a);
  NonBlocking(b);
  // The SOCKET values are narrowed to int; S() widens them back.
  sv[0] = static_cast<int>(a);
  sv[1] = static_cast<int>(b);
  return true;
}

int Send(int fd, const char* data, int n) { return ::send(S(fd), data, n, 0); }

int Recv(int fd, char* buf, int n) { return ::recv(S(fd), buf, n, 0); }

void ShutdownWrite(int fd) { ::shutdown(S(fd), SD_SEND); }

void Close(int fd) { ::closesocket(S(fd)); }

int Accept(int listen_fd) {
  SOCKET s = ::accept(S(listen_fd), nullptr, nullptr);
  // INVALID_SOCKET is mapped to -1 so that callers test for failure the same way as on Linux.
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

bool NoDelay(int fd) {
  BOOL on = FALSE;
  int len = sizeof on;
  return ::getsockopt(S(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&on), &len) == 0 && on;
}

// Unlike StreamPair, the socket is made non-blocking before connect, so connect returns at once
// (normally with WSAEWOULDBLOCK), and its result is ignored.
int StartConnect(int port) {
  SOCKET s = NewSocket();
  if (s == INVALID_SOCKET) return -1;
  NonBlocking(s);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return static_cast<int>(s);
}

}  // namespace ostra::evloop::testsock

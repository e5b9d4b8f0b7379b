// The Windows part of TCP connects on the loop, on Winsock: getaddrinfo,
// non-blocking sockets that children do not inherit, SO_ERROR for a
// connect's outcome and the stream options; errors read as the Linux
// build's ("dial tcp 127.0.0.1:1: connect: connection refused").
//
// WSAPoll on older Windows never reports a non-blocking connect that failed,
// so a pending connect is also checked every 100 ms with a zero-timeout
// select, whose exception set does report the failure, and SO_ERROR for its
// reason: a refused connect ends promptly, never at the deadline.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <cstring>

#include "internal/base/format.h"
#include "internal/evloop/connect.h"
#include "internal/evloop/connect_os.h"
#include "internal/evloop/pending_connect_windows.h"
#include "internal/evloop/sockerr_windows.h"

namespace ostra::evloop {

namespace {

SOCKET AsSocket(int fd) { return static_cast<SOCKET>(static_cast<uintptr_t>(static_cast<unsigned int>(fd))); }

}  // namespace

int PendingConnectOutcome(int fd, int* err) {
  SOCKET s = AsSocket(fd);
  fd_set wr, ex;
  FD_ZERO(&wr);
  FD_ZERO(&ex);
  FD_SET(s, &wr);
  FD_SET(s, &ex);
  timeval zero{0, 0};
  int n = ::select(0, nullptr, &wr, &ex, &zero);
  if (n == SOCKET_ERROR) {
    *err = ::WSAGetLastError();
    return -1;
  }
  int so_error = 0;
  int len = sizeof so_error;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) != 0) {
    *err = ::WSAGetLastError();
    return -1;
  }
  if (so_error != 0) {
    *err = so_error;
    return -1;
  }
  if (FD_ISSET(s, &ex)) {
    *err = WSAECONNREFUSED;  // failed with no reason kept: the usual one
    return -1;
  }
  return FD_ISSET(s, &wr) ? 1 : 0;
}

void SetStreamOptions(int fd) {
  SOCKET s = AsSocket(fd);
  BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  // Keepalive probes after 30 s of silence, every 10 s, 3 unanswered. The
  // probe count is a socket option from Windows 10 1703 on (the mingw
  // headers lack its name); before that Windows gives up after 10 probes.
  ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&one), sizeof one);
  tcp_keepalive ka{};
  ka.onoff = 1;
  ka.keepalivetime = 30 * 1000;
  ka.keepaliveinterval = 10 * 1000;
  DWORD returned = 0;
  ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned, nullptr, nullptr);
  constexpr int kTcpKeepCount = 16;  // TCP_KEEPCNT in the Windows SDK
  DWORD count = 3;
  ::setsockopt(s, IPPROTO_TCP, kTcpKeepCount, reinterpret_cast<const char*>(&count), sizeof count);
}

namespace connectos {

Result<std::vector<Address>> Lookup(const std::string& host_port, const std::string& host, const std::string& port,
                                    bool numeric_only) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (numeric_only) hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) return Errorf("dial tcp %s: lookup %s: %s", host_port, host, LookupErrorText(gai));
  std::vector<Address> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(Address::bytes)) continue;
    Address a;
    a.family = ai->ai_family;
    a.len = static_cast<int>(ai->ai_addrlen);
    std::memcpy(a.bytes, ai->ai_addr, ai->ai_addrlen);
    out.push_back(a);
  }
  freeaddrinfo(res);
  return out;
}

bool IsNumeric(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

Result<int> OpenSocket(int family, const std::string& host_port) {
  SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return Errorf("dial tcp %s: socket: %s", host_port, WinsockErrorText(::WSAGetLastError()));
  u_long on = 1;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) {
    Error err = Errorf("dial tcp %s: socket: %s", host_port, WinsockErrorText(::WSAGetLastError()));
    ::closesocket(s);
    return err;
  }
  return static_cast<int>(s);
}

int BeginConnect(int fd, const Address& a) {
  if (::connect(AsSocket(fd), reinterpret_cast<const sockaddr*>(a.bytes), a.len) == 0) return 0;
  int err = ::WSAGetLastError();
  return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS || err == WSAEINTR ? kPending : err;
}

int ConnectResult(int fd) {
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(AsSocket(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
    err = ::WSAGetLastError();
  }
  return err;
}

std::string ErrorText(int err) { return WinsockErrorText(err); }

void CloseSocket(int fd) { ::closesocket(AsSocket(fd)); }

std::chrono::milliseconds PendingCheckEvery() { return std::chrono::milliseconds(100); }

int PendingOutcome(int fd, int* err) { return PendingConnectOutcome(fd, err); }

}  // namespace connectos
}  // namespace ostra::evloop

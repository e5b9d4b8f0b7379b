// Winsock behind Listener: getaddrinfo, a socket that child processes do not
// inherit, SO_EXCLUSIVEADDRUSE (so that a second listener on the port fails
// as it does on Linux, and no other program can bind over ours), bind,
// listen, and accept with SO_KEEPALIVE and the keep-alive period set through
// SIO_KEEPALIVE_VALS. The listening socket is non-blocking so that an event
// loop can drain it; the blocking Accept waits in WSAPoll between attempts,
// in bounded steps, because shutting a listening socket down does not wake a
// waiting accept on Windows.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include "internal/base/format.h"
#include "internal/evloop/loop.h"
#include "internal/evloop/sockerr_windows.h"
#include "internal/httpserver/listener.h"

namespace ostra::httpserver {

namespace {

// kAcceptWaitStep bounds one wait of the blocking Accept, so that it notices
// Shutdown within this long.
constexpr int kAcceptWaitStepMillis = 50;

SOCKET S(int fd) { return static_cast<SOCKET>(static_cast<uintptr_t>(static_cast<unsigned int>(fd))); }

// SocketError carries a Winsock error code; its text is the Linux build's.
class SocketError final : public ErrorImpl {
 public:
  explicit SocketError(int code) : code(code) {}
  std::string Text() const override { return evloop::WinsockErrorText(code); }
  int code;
};

uint16_t SockaddrPort(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
}

std::string SockaddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return Sprintf("[%s]:%d", host, ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return Sprintf("%s:%d", host, ntohs(a->sin_port));
}

Error OpError(std::string_view op, std::string_view address, int code) {
  return NewError(Sprintf("listen tcp %s: %s: %s", address, op, evloop::WinsockErrorText(code)));
}

// failListen closes `s` and returns the failure of `op`.
Error failListen(SOCKET s, std::string_view op, std::string_view address) {
  const int code = ::WSAGetLastError();
  ::closesocket(s);
  return OpError(op, address, code);
}

bool setNonBlocking(SOCKET s, bool on) {
  u_long value = on ? 1 : 0;
  return ::ioctlsocket(s, FIONBIO, &value) == 0;
}

}  // namespace

Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view address) {
  std::string host, port;
  if (Error err = SplitHostPort(address, &host, &port)) return NewError(Sprintf("listen tcp %s: %v", address, err));
  if (Error err = evloop::StartSockets()) return Errorf("listen tcp %s: %w", address, err);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(), &hints, &res);
  if (rc != 0) return NewError(Sprintf("listen tcp %s: lookup %s: %s", address, host, evloop::LookupErrorText(rc)));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, ::freeaddrinfo);
  // Prefer IPv4, as a name like "localhost" is meant to be 127.0.0.1 here.
  const addrinfo* ai = res;
  for (const addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      ai = p;
      break;
    }
  }
  SOCKET s = ::WSASocketW(ai->ai_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return OpError("socket", address, ::WSAGetLastError());
  BOOL one = TRUE;
  if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one) != 0) {
    return failListen(s, "setsockopt", address);
  }
  if (::bind(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) return failListen(s, "bind", address);
  if (::listen(s, SOMAXCONN) != 0) return failListen(s, "listen", address);
  if (!setNonBlocking(s, true)) return failListen(s, "ioctlsocket", address);
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return failListen(s, "getsockname", address);
  return std::unique_ptr<Listener>(new Listener(static_cast<int>(s), SockaddrText(ss), SockaddrPort(ss)));
}

Listener::~Listener() { ::closesocket(S(fd_)); }

Result<int> Listener::Accept() {
  while (true) {
    Result<int> fd = acceptOne(0);
    if (!fd.ok() || *fd >= 0) return fd;
    WSAPOLLFD p{};
    p.fd = S(fd_);
    p.events = POLLRDNORM;
    (void)::WSAPoll(&p, 1, kAcceptWaitStepMillis);
  }
}

Result<int> Listener::TryAccept() { return acceptOne(1); }

// acceptOne takes one waiting connection, non-blocking when `flags` is not
// 0 (blocking otherwise); -1 when none waits.
Result<int> Listener::acceptOne(int flags) {
  if (shut_.load()) return ErrListenerClosed;
  SOCKET s = ::accept(S(fd_), nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    const int code = ::WSAGetLastError();
    if (shut_.load()) return ErrListenerClosed;
    if (code == WSAEWOULDBLOCK) return -1;
    return Errorf("accept tcp %s: accept: %w", addr_, MakeError<SocketError>(code));
  }
  if (shut_.load()) {
    ::closesocket(s);
    return ErrListenerClosed;
  }
  // The accepted socket takes the listening socket's options; its handle
  // must not reach child processes either way.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  if (flags == 0) setNonBlocking(s, false);
  BOOL on = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
  tcp_keepalive ka{};
  ka.onoff = 1;
  ka.keepalivetime = static_cast<ULONG>(std::chrono::milliseconds(kKeepAlivePeriod).count());
  ka.keepaliveinterval = ka.keepalivetime;
  DWORD returned = 0;
  ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned, nullptr, nullptr);
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  return static_cast<int>(s);
}

void Listener::Shutdown() {
  // A waiting Accept sees the flag within one wait step; the event loop's
  // accept stops when its owner stops watching the socket.
  shut_.store(true);
}

bool IsTemporaryAcceptError(const Error& err) {
  const SocketError* e = As<SocketError>(err);
  if (!e) return false;
  switch (e->code) {
    case WSAECONNABORTED:
    case WSAECONNRESET:
    case WSAEMFILE:
    case WSAENOBUFS:
      return true;
    default:
      return false;
  }
}

}  // namespace ostra::httpserver

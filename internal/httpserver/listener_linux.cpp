// Linux sockets behind Listener: getaddrinfo, bind, listen, accept4 with
// SO_KEEPALIVE and TCP_KEEPIDLE/TCP_KEEPINTVL, and shutdown to wake accept.
// The listening socket is non-blocking so that an event loop can drain it;
// the blocking Accept waits in poll between attempts.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/format.h"
#include "internal/base/oserror.h"
#include "internal/httpserver/listener.h"

namespace ostra::httpserver {

namespace {

// Any family other than IPv6 is read as IPv4.
uint16_t SockaddrPort(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
}

std::string SockaddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return Sprintf("[%s]:%d", host, ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return Sprintf("%s:%d", host, ntohs(a->sin_port));
}

Error OpError(std::string_view op, std::string_view address, int err) {
  return NewError(Sprintf("listen tcp %s: %s: %s", address, op, ErrnoText(err)));
}

}  // namespace

Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view address) {
  std::string host, port;
  if (Error err = SplitHostPort(address, &host, &port)) return NewError(Sprintf("listen tcp %s: %v", address, err));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // A null host with AI_PASSIVE asks for the wildcard address, and an empty port becomes "0" so
  // the system chooses one; AI_NUMERICSERV accepts only numeric ports.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(), &hints, &res);
  if (rc != 0) return NewError(Sprintf("listen tcp %s: lookup %s: %s", address, host, gai_strerror(rc)));
  // The guard frees the result list on every return below, after `ai` is last used.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, freeaddrinfo);
  // Prefer IPv4, as a name like "localhost" is meant to be 127.0.0.1 here.
  const addrinfo* ai = res;
  // Falls back to the first result when no IPv4 entry exists.
  for (const addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      ai = p;
      break;
    }
  }
  // SOCK_NONBLOCK makes accept4 return EAGAIN instead of waiting, which both TryAccept and the
  // poll loop of Accept depend on.
  int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return OpError("socket", address, errno);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    // errno is saved before close, which may overwrite it.
    int err = errno;
    close(fd);
    return OpError("bind", address, err);
  }
  if (listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    close(fd);
    return OpError("listen", address, err);
  }
  // With port 0 requested, getsockname is the only way to learn the port the system chose.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    int err = errno;
    close(fd);
    return OpError("getsockname", address, err);
  }
  return std::unique_ptr<Listener>(new Listener(fd, SockaddrText(ss), SockaddrPort(ss)));
}

Listener::~Listener() { close(fd_); }

Result<int> Listener::Accept() {
  while (true) {
    Result<int> fd = acceptOne(SOCK_CLOEXEC);
    // -1 means no connection waits: poll until the socket is readable, retrying on EINTR, then try
    // again.
    if (!fd.ok() || *fd >= 0) return fd;
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  }
}

Result<int> Listener::TryAccept() { return acceptOne(SOCK_CLOEXEC | SOCK_NONBLOCK); }

// acceptOne takes one waiting connection with `flags`; -1 when none waits.
Result<int> Listener::acceptOne(int flags) {
  while (true) {
    // shut_ is checked before accepting, after a failed accept4, so that a failure caused by
    // Shutdown is reported as ErrListenerClosed, and after a successful one, whose new socket is
    // then closed.
    if (shut_.load()) return ErrListenerClosed;
    int fd = accept4(fd_, nullptr, nullptr, flags);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (shut_.load()) return ErrListenerClosed;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
      return Errorf("accept tcp %s: accept4: %w", addr_, MakeError<SyscallError>(errno));
    }
    if (shut_.load()) {
      close(fd);
      return ErrListenerClosed;
    }
    int on = 1;
    // The same period serves as both the idle time before the first probe and the interval between
    // probes.
    int period = static_cast<int>(kKeepAlivePeriod.count());
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
    // TCP_NODELAY sends small answers at once instead of holding them back; failures of these
    // options are ignored.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
  }
}

void Listener::Shutdown() {
  shut_.store(true);
  shutdown(fd_, SHUT_RDWR);  // wakes a thread blocked in accept4
}

// These codes count as temporary, so Serve logs them and retries; any other error ends Serve.
bool IsTemporaryAcceptError(const Error& err) {
  switch (ErrnoOf(err)) {
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

}  // namespace ostra::httpserver

// The Linux part of TCP connects on the loop: getaddrinfo, non-blocking
// sockets, SO_ERROR for a connect's outcome, and the stream options (no
// delay, keepalive). epoll reports every connect's end, so a pending
// connect needs no check of its own.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/format.h"
#include "internal/base/oserror.h"
#include "internal/evloop/connect.h"
#include "internal/evloop/connect_os.h"

namespace ostra::evloop {

// Each option is set by its own call and no result is checked, so an option the kernel refuses
// leaves the others in place and the caller never hears of it.
void SetStreamOptions(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // With these numbers a peer that goes silent gets its first probe after 30 s, then one every 10
  // s, and after 3 unanswered probes (about 30 + 3 × 10 = 60 s) the connection is dropped.
  int idle = 30, interval = 10, count = 3;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

namespace connectos {

// AF_UNSPEC returns both IPv4 and IPv6 addresses in getaddrinfo's order, which is the order
// TryNext tries them. With numeric_only, a name or service name fails the lookup instead of being
// resolved.
Result<std::vector<Address>> Lookup(const std::string& host_port, const std::string& host, const std::string& port,
                                    bool numeric_only) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (numeric_only) hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) return Errorf("dial tcp %s: lookup %s: %s", host_port, host, gai_strerror(gai));
  std::vector<Address> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // Entries too large for the 128-byte buffer are skipped; if every entry is skipped the vector
    // comes back empty, and TryNext ends with "no address".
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
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Errorf("dial tcp %s: socket: %s", host_port, ErrnoText(errno));
  return fd;
}

// EINTR is treated like EINPROGRESS because the connect goes on in the kernel on a non-blocking
// socket. Its end is read through SO_ERROR once epoll reports the socket writable.
int BeginConnect(int fd, const Address& a) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(a.bytes), static_cast<socklen_t>(a.len)) == 0) return 0;
  int err = errno;
  return err == EINPROGRESS || err == EINTR ? kPending : err;
}

// SO_ERROR holds the finished connect's error code (0 on success); if getsockopt itself fails, its
// own errno is returned instead.
int ConnectResult(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return err;
}

std::string ErrorText(int err) { return ErrnoText(err); }

void CloseSocket(int fd) { ::close(fd); }

// Returning 0 means TryNext never arms the check timer, so OnCheck and PendingOutcome never run on
// Linux.
std::chrono::milliseconds PendingCheckEvery() { return std::chrono::milliseconds(0); }

int PendingOutcome(int, int*) { return 0; }

}  // namespace connectos
}  // namespace ostra::evloop

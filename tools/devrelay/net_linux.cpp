// Loopback-only listening and dialling for the development relay (Linux).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/format.h"
#include "internal/base/oserror.h"
#include "tools/devrelay/net.h"

namespace ostra::devrelay {
namespace {

bool IsLoopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return false;
}

// Frees the getaddrinfo list when it goes out of scope, on every return path of its users.
struct AddrInfo {
  addrinfo* list = nullptr;
  ~AddrInfo() {
    if (list) freeaddrinfo(list);
  }
};

// AI_NUMERICSERV makes getaddrinfo refuse service names, so the port must be digits.
Error Resolve(const std::string& host_port, bool passive, AddrInfo* out) {
  std::string host, port;
  if (!SplitHostPort(host_port, &host, &port)) return Errorf("%q is not host:port", host_port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &out->list);
  if (rc != 0) return Errorf("resolving %s: %s", host, gai_strerror(rc));
  return {};
}

}  // namespace

// Splits at the last colon so an IPv6 host still parses: "[::1]:8080" gives "::1" and "8080". An
// empty host or port, as in ":80", is refused.
bool SplitHostPort(const std::string& hp, std::string* host, std::string* port) {
  size_t colon = hp.rfind(':');
  if (colon == std::string::npos) return false;
  *host = hp.substr(0, colon);
  *port = hp.substr(colon + 1);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  return !host->empty() && !port->empty();
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Returns -1 when the limit cannot be read or is unlimited. If raising fails, the unchanged soft
// limit is returned.
long RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_cur);
}

// Holds /dev/null open only to reserve a slot. If the open fails, fd_ stays -1 and Accept just
// passes failures through.
SpareDescriptor::SpareDescriptor() : fd_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}

SpareDescriptor::~SpareDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

int SpareDescriptor::Accept(int listen_fd, bool* refused) {
  *refused = false;
  int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  // A success, an error other than descriptor exhaustion, or a missing spare is returned as is.
  if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || fd_ < 0) return fd;
  ::close(fd_);
  // Closing the spare frees the one slot this accept needs, and its connection is closed at once.
  // The spare is then reopened, and errno reads EMFILE for both per-process and system-wide
  // exhaustion.
  int victim = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (victim >= 0) {
    ::close(victim);
    *refused = true;
  }
  fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  errno = EMFILE;
  return -1;
}

namespace {
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

// Threads created later inherit the mask, so this must run before any thread starts, or such a
// thread could take the signal's default action and end the process. Ignoring SIGPIPE makes writes
// to a closed socket fail with EPIPE instead.
void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

// The signal stays pending because it is blocked, and sigwait consumes it.
void WaitForStopSignal() {
  sigset_t set = StopSignals();
  int sig = 0;
  sigwait(&set, &sig);
}

// Returns the first resolved loopback address that binds. Otherwise it returns the last attempt's
// error, or the not-loopback message when no address is loopback.
Result<int> ListenLoopback(const std::string& host_port, int* port_out) {
  AddrInfo ai;
  if (Error err = Resolve(host_port, true, &ai)) return err;
  Error last = Errorf("%s is not a loopback address", host_port);
  for (addrinfo* a = ai.list; a; a = a->ai_next) {
    if (!IsLoopback(a->ai_addr)) continue;
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = PathErr("socket", host_port, errno);
      continue;
    }
    int one = 1;
    // Lets a restarted relay bind a port whose old connections are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 1024) != 0) {
      last = PathErr("listen", host_port, errno);
      ::close(fd);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    // Reading the bound address gives the real port when port 0 asked for any free one. The port
    // field sits in different structures for IPv4 and IPv6.
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    *port_out = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                  : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return fd;
  }
  return last;
}

Result<int> DialLoopback(const std::string& host_port, std::chrono::milliseconds timeout) {
  AddrInfo ai;
  if (Error err = Resolve(host_port, false, &ai)) return err;
  Error last = Errorf("target %s is not a loopback address", host_port);
  for (addrinfo* a = ai.list; a; a = a->ai_next) {
    if (!IsLoopback(a->ai_addr)) continue;
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last = PathErr("socket", host_port, errno);
      continue;
    }
    // A non-blocking connect usually reports EINPROGRESS. poll then waits up to timeout for
    // writability and SO_ERROR gives the outcome; a poll time-out leaves err at 0 and is reported
    // as ETIMEDOUT.
    int rc = connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      if (poll(&p, 1, static_cast<int>(timeout.count())) == 1 &&
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
        rc = 0;
      } else {
        errno = err ? err : ETIMEDOUT;
      }
    }
    if (rc != 0) {
      last = PathErr("dial", host_port, errno);
      ::close(fd);
      continue;
    }
    int one = 1;
    // Sends small writes at once instead of holding them back to combine them.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  return last;
}

}  // namespace ostra::devrelay

// The service protocol under systemd: detecting that systemd started this
// process, readiness and stopping notifications on $NOTIFY_SOCKET (one
// datagram each), and waiting for the SIGTERM that systemd sends to stop
// the service.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "internal/base/format.h"
#include "internal/base/oserror.h"
#include "internal/logutil/logger.h"
#include "internal/winsvc/service.h"

namespace ostra::winsvc {
namespace {

std::string processName(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

Error notify(const std::string& state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || path[0] == '\0') return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t len = std::strlen(path);
  if (len >= sizeof addr.sun_path || (path[0] != '/' && path[0] != '@')) {
    return Errorf("notify: unusable NOTIFY_SOCKET %q", std::string(path));
  }
  std::memcpy(addr.sun_path, path, len);
  if (path[0] == '@') addr.sun_path[0] = '\0';  // an abstract socket
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("notify: socket: %s", MakeError<SyscallError>(errno));
  const socklen_t addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  ssize_t n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), addr_len);
  int e = errno;
  ::close(fd);
  if (n < 0) return Errorf("notify: send to %s: %s", std::string(path), MakeError<SyscallError>(e));
  return {};
}

// The SIGTERM handler writes one byte to a pipe that RunServiceProtocol reads.
int term_pipe[2] = {-1, -1};

void onTerm(int) {
  int saved = errno;
  char b = 1;
  (void)!::write(term_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

bool IsService() {
  const char* id = std::getenv("INVOCATION_ID");
  if (id == nullptr || id[0] == '\0') return false;
  // Children of a service inherit INVOCATION_ID; only the process systemd
  // started has a systemd instance as its parent.
  return processName(::getppid()) == "systemd";
}

Error NotifyReady() { return notify("READY=1"); }
Error NotifyStopping() { return notify("STOPPING=1"); }

void RunServiceProtocol(const std::string& name) {
  auto log = logutil::StdLogger();
  log->Printf("Starting as %s a windows service", name);
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(term_pipe, O_CLOEXEC) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = onTerm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
  });
  if (Error err = NotifyReady()) log->Printf("%v", err);
  char b;
  while (term_pipe[0] >= 0) {
    ssize_t n = ::read(term_pipe[0], &b, 1);
    if (n == 1 || (n < 0 && errno != EINTR)) break;
  }
  log->Printf("Got Windows service request to shut down. Shutting down...");
  if (Error err = NotifyStopping()) log->Printf("%v", err);
  log->Printf("Windows service %s has shut down", name);
}

}  // namespace ostra::winsvc

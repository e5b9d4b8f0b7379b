// The TCP proxy run mode (-tcp): the per-user proxy that the TUN service
// diverts connections to, running in the foreground until SIGTERM/SIGINT,
// the machine-wide stop event, or the TUN service's "TCPProxy.Shutdown".
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/oserror.h"
#include "internal/base/task.h"
#include "internal/config/values.h"
#include "internal/configlistener/server.h"
#include "internal/rpcutil/rpc.h"
#include "internal/runmodes/modes_internal.h"
#include "internal/runmodes/tcp_settings.h"
#include "internal/shutdown/stopevent.h"
#include "internal/storage/directory.h"
#include "internal/tcpproxy/config_read_writer.h"
#include "internal/tcpproxy/tcpproxy.h"
#include "internal/winsvc/service.h"

namespace ostra::runmodes {
namespace {

int signal_pipe[2] = {-1, -1};

void onStopSignal(int) {
  const char byte = 1;
  int saved = errno;
  (void)!::write(signal_pipe[1], &byte, 1);
  errno = saved;
}

// raiseDescriptorLimit lifts the soft limit on open descriptors to the hard
// one: every proxied connection holds a few.
void raiseDescriptorLimit(const logutil::LoggerPtr& logger) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  rlim_t was = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) {
    logger->Printf("raised the open-descriptor limit from %d to %d", static_cast<int64_t>(was),
                   static_cast<int64_t>(limit.rlim_max));
  }
}

// lockOnePerUser holds a lock in the user's data folder for the life of the
// process, so that a second TCP proxy of the same user stops at once instead
// of displacing the first at the TUN service.
Result<int> lockOnePerUser() {
  auto dir = storage::GetUserStorageDirectory({".ostralink"});
  if (!dir.ok()) return dir.error();
  auto made = storage::EnsureDirectoryWriteable(*dir);
  if (!made.ok()) return made.error();
  std::string path = *made + "/tcp-proxy.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return PathErr("open", path, errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return Errorf("another TCP proxy of this user is already running (it holds %s)", path);
    }
    return PathErr("flock", path, err);
  }
  return fd;
}

class RunModeTCP final : public RunMode {
 public:
  std::string Name() const override { return "TCP proxy"; }
  Error SetupAndRun(const logutil::LoggerPtr& logger) override {
    const config::Values& flags = config::Flags();
    auto settings = TCPProxySettingsFromEnvironment();
    if (!settings.ok()) return settings.error();
    auto lock = lockOnePerUser();
    if (!lock.ok()) return lock.error();
    raiseDescriptorLimit(logger);

    tcpproxy::CoordinatorOptions options;
    options.browser_command = flags.browser;
    options.keepalive_seconds = flags.keepalive;
    auto proxy = tcpproxy::TCPProxy::New(settings->local_ip, settings->virtual_client_ip, settings->port_lo,
                                         settings->port_hi, logger, flags.log_dir, &rpcutil::DefaultRPCSystem(),
                                         options);
    if (!proxy.ok()) {
      WriteStderr(Sprintf("Error creating ostralink config: %s\n", proxy.error()));
      return NewError(Sprintf("Error creating ostralink config: %s", proxy.error()));
    }
    std::shared_ptr<tcpproxy::TCPProxy> p = *proxy;

    // The local configuration server; shut down on every way out below.
    tcpproxy::ProxyConfigReadWriter config(p);
    auto server = configlistener::HTTPConfigServer::NewHTTP(&config, logger);
    server->SetPortRange(settings->config_port_lo, settings->config_port_hi);
    if (Error err = server->Start()) {
      (void)p->Close();
      return Errorf("cannot start the local configuration server: %w", err);
    }

    // Under systemd the service protocol takes SIGTERM (readiness, then an
    // orderly stop); from a console SIGTERM and SIGINT close the proxy. The
    // handlers only wake a task.
    if (::pipe2(signal_pipe, O_CLOEXEC) != 0) return Errorf("cannot watch signals: %s", ErrnoText(errno));
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    if (winsvc::IsService()) {
      std::thread([p] {
        winsvc::RunServiceProtocol(winsvc::kTcpService);
        if (Error err = p->Close()) {
          logutil::StdLogger()->Printf("Got error closing proxy: %v", err);
          std::fflush(nullptr);
          ::_exit(0);
        }
      }).detach();
    } else {
      ::sigaction(SIGTERM, &sa, nullptr);
    }
    std::thread signals([p, logger] {
      char byte = 0;
      ssize_t n;
      do n = ::read(signal_pipe[0], &byte, 1);
      while (n < 0 && errno == EINTR);
      if (n == 1 && byte == 1) {
        logger->Printf("Received a stop signal");
        if (Error err = p->Close()) logutil::StdLogger()->Printf("Got error closing proxy: %v", err);
      }
    });

    auto waiter = shutdown::ListenForStopOLTCP([p](Error err) {
      if (err) return;
      if (Error gerr = Go([p] {
            if (Error e = p->Close()) logutil::StdLogger()->Printf("Got error closing proxy: %v", e);
          })) {
        if (Error e = p->Close()) logutil::StdLogger()->Printf("Got error closing proxy: %v", e);
      }
    });
    Error result;
    if (!waiter.ok()) {
      logger->Printf("cannot create shutdown system: %v", waiter.error());
      result = Errorf("cannot create shutdown system: %w", waiter.error());
      (void)p->Close();
    } else if (Error err = p->Run()) {
      WriteStderr(Sprintf("Error running ostralink proxy: %s\n", err));
      result = Errorf("error running ostralink proxy: %s", err);
    }
    if (waiter.ok()) (*waiter)->Stop();
    (void)server->Stop();
    if (!p->WaitForTasks(std::chrono::seconds(10))) logger->Printf("some tasks were still running at exit");
    logger->Printf("TCP proxy finished");
    const char stop = 0;
    (void)!::write(signal_pipe[1], &stop, 1);
    signals.join();
    if (result) return result;
    // Detached tasks (timers) may still hold process-wide objects: leave
    // without running static destructors under them.
    std::fflush(nullptr);
    ::_exit(0);
  }
};

}  // namespace

std::unique_ptr<RunMode> NewRunModeTCP() { return std::make_unique<RunModeTCP>(); }

}  // namespace ostra::runmodes

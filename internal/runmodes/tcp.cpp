// The TCP proxy run mode (-tcp): the per-user proxy that the TUN service
// diverts connections to, running in the foreground until SIGTERM/SIGINT,
// the machine-wide stop event, or the TUN service's "TCPProxy.Shutdown".
// Every stop is bounded: the proxy gets a few seconds to close, then the
// process ends with status 0 without further clean-up; a second SIGINT or
// SIGTERM ends it at once.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/oserror.h"
#include "internal/base/context.h"
#include "internal/base/task.h"
#include "internal/config/paths.h"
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

// How long a stopping proxy may take before the process ends regardless,
// and how often the stop event is looked for while the runtime directory
// does not exist yet.
constexpr auto kShutdownBound = std::chrono::seconds(5);
constexpr auto kStopEventRetry = std::chrono::seconds(15);

// exitNow ends the process at once: nothing more is cleaned up, as when the
// stop event fires. Detached tasks may still hold process-wide objects, so
// static destructors must not run under them.
[[noreturn]] void exitNow(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

// BoundedStop closes the proxy once, on a task of its own, with a watchdog
// that ends the process when the close takes longer than kShutdownBound.
class BoundedStop {
 public:
  BoundedStop(std::shared_ptr<tcpproxy::TCPProxy> proxy, logutil::LoggerPtr logger)
      : proxy_(std::move(proxy)), logger_(std::move(logger)) {}

  bool Begun() const { return begun_.load(); }
  // Begin starts the stop; false when one had already begun.
  bool Begin() {
    if (begun_.exchange(true)) return false;
    auto logger = logger_;
    if (Error err = Go([logger] {
          std::this_thread::sleep_for(kShutdownBound);
          logger->Printf("the proxy did not close within %v; exiting", Sprintf("%ds", kShutdownBound.count()));
          exitNow(0);
        })) {
      logger_->Printf("cannot bound the shutdown (%v); exiting", err);
      exitNow(0);
    }
    auto proxy = proxy_;
    auto close = [proxy] {
      if (Error e = proxy->Close()) logutil::StdLogger()->Printf("Got error closing proxy: %v", e);
    };
    if (Error err = Go(close)) close();
    return true;
  }

 private:
  std::shared_ptr<tcpproxy::TCPProxy> proxy_;
  logutil::LoggerPtr logger_;
  std::atomic<bool> begun_{false};
};

// runtimeDirMissing reports whether the stop event's directory does not exist.
bool runtimeDirMissing() {
  struct stat st {};
  return ::stat(config::RuntimeDir().c_str(), &st) != 0 && errno == ENOENT;
}

// StopEventWatch holds the proxy's stop-event waiter. A proxy started before
// the runtime directory exists (before the TUN service, after boot) starts
// anyway and looks again every kStopEventRetry until the directory appears.
class StopEventWatch {
 public:
  StopEventWatch(shutdown::StopWaiter::Callback on_event, logutil::LoggerPtr logger)
      : on_event_(std::move(on_event)), logger_(std::move(logger)), ctx_(Context::WithCancel(Context::Background())) {}
  ~StopEventWatch() { Stop(); }

  Error Start() {
    auto waiter = shutdown::ListenForStopOLTCP(on_event_);
    if (waiter.ok()) {
      std::lock_guard<std::mutex> lock(mu_);
      waiter_ = std::move(*waiter);
      return {};
    }
    if (!runtimeDirMissing()) return waiter.error();
    logger_->Printf("waiting for the runtime directory %s and the stop event; looking again every %v",
                    config::RuntimeDir(), Sprintf("%ds", kStopEventRetry.count()));
    if (Error err = tasks_.Go([this] { Retry(); })) return err;
    return {};
  }

  void Stop() {
    ctx_.Cancel();
    tasks_.Wait();
    std::lock_guard<std::mutex> lock(mu_);
    if (waiter_) waiter_->Stop();
  }

 private:
  void Retry() {
    while (SleepFor(ctx_, RealClock(), kStopEventRetry)) {
      auto waiter = shutdown::ListenForStopOLTCP(on_event_);
      if (waiter.ok()) {
        logger_->Printf("watching the stop event");
        std::lock_guard<std::mutex> lock(mu_);
        waiter_ = std::move(*waiter);
        return;
      }
      if (!runtimeDirMissing()) {
        logger_->Printf("cannot create shutdown system: %v", waiter.error());
        return;
      }
    }
  }

  shutdown::StopWaiter::Callback on_event_;
  logutil::LoggerPtr logger_;
  Context ctx_;
  std::mutex mu_;
  std::unique_ptr<shutdown::StopWaiter> waiter_;
  TaskGroup tasks_;
};

void onStopSignal(int) {
  const char byte = 1;
  int saved = errno;
  (void)!::write(signal_pipe[1], &byte, 1);
  errno = saved;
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
    RaiseDescriptorLimit(logger);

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
    p->SetConfigPagePort(server->Port());

    // Under systemd the service protocol takes SIGTERM (readiness, then an
    // orderly stop); from a console SIGTERM and SIGINT close the proxy. The
    // handlers only wake a task.
    if (::pipe2(signal_pipe, O_CLOEXEC) != 0) return Errorf("cannot watch signals: %s", ErrnoText(errno));
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    auto stop = std::make_shared<BoundedStop>(p, logger);
    if (winsvc::IsService()) {
      std::thread([stop] {
        winsvc::RunServiceProtocol(winsvc::kTcpService);
        stop->Begin();
      }).detach();
    } else {
      ::sigaction(SIGTERM, &sa, nullptr);
    }
    std::thread signals([stop, logger] {
      for (;;) {
        char byte = 0;
        ssize_t n = ::read(signal_pipe[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1 || byte != 1) return;
        if (stop->Begun()) {
          logger->Printf("Received a second stop signal; exiting now");
          exitNow(0);
        }
        logger->Printf("Received a stop signal");
        stop->Begin();
      }
    });

    StopEventWatch watch(
        [stop](Error err) {
          // The waiter has logged what happened. A wait that failed can no
          // longer stop this proxy: the process ends with status 1.
          if (err) exitNow(1);
          stop->Begin();
        },
        logger);
    Error result;
    if (Error err = watch.Start()) {
      logger->Printf("cannot create shutdown system: %v", err);
      result = Errorf("cannot create shutdown system: %w", err);
      (void)p->Close();
    } else if (Error err = p->Run(); err && !(stop->Begun() && Is(err, tcpproxy::ErrProxyClosed))) {
      // (A stop that came before the proxy started closed it first: that
      // is the stop asked for, not a failure.)
      WriteStderr(Sprintf("Error running ostralink proxy: %s\n", err));
      result = Errorf("error running ostralink proxy: %s", err);
    }
    watch.Stop();
    if (Error err = server->Stop()) logger->Printf("error stopping the local configuration server: %v", err);
    if (!p->WaitForTasks(std::chrono::seconds(2))) logger->Printf("some tasks were still running at exit");
    logger->Printf("TCP proxy finished");
    const char end_of_run = 0;
    (void)!::write(signal_pipe[1], &end_of_run, 1);
    signals.join();
    if (result) return result;
    exitNow(0);
  }
};

}  // namespace

std::unique_ptr<RunMode> NewRunModeTCP() { return std::make_unique<RunModeTCP>(); }

}  // namespace ostra::runmodes

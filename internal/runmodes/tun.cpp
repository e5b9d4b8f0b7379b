// The TUN run mode (-tun): the machine's TUN service. It creates the runtime
// directory and the TCP proxies' stop event, then runs the NAT until it fails
// or the process is told to stop (SIGTERM or SIGINT), in which case the
// endpoints close and the adapter is removed before the mode returns.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/fsutil.h"
#include "internal/base/oserror.h"
#include "internal/config/paths.h"
#include "internal/oltun/nat.h"
#include "internal/runmodes/modes_internal.h"
#include "internal/runmodes/runmodes.h"
#include "internal/shutdown/stopevent.h"
#include "internal/winsvc/service.h"

namespace ostra::runmodes {
namespace {

int g_signalPipe = -1;  // write end; the handler only writes to it

void onStopSignal(int) {
  int saved = errno;
  char c = 's';
  (void)!::write(g_signalPipe, &c, 1);
  errno = saved;
}

// StopOnSignals calls stop when SIGTERM or SIGINT arrives, for as long as it lives.
class StopOnSignals {
 public:
  explicit StopOnSignals(std::function<void()> stop, logutil::LoggerPtr log) {
    if (::pipe2(fds_, O_CLOEXEC) != 0) return;
    g_signalPipe = fds_[1];
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, &oldTerm_);
    ::sigaction(SIGINT, &sa, &oldInt_);
    watcher_ = std::thread([this, stop = std::move(stop), log = std::move(log)] {
      char c = 0;
      while (::read(fds_[0], &c, 1) < 0 && errno == EINTR) {
      }
      if (c == 's') {
        log->Printf("Stop requested by signal");
        stop();
      }
    });
  }
  ~StopOnSignals() {
    if (!watcher_.joinable()) return;
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    ::sigaction(SIGINT, &oldInt_, nullptr);
    char c = 'q';
    (void)!::write(fds_[1], &c, 1);
    watcher_.join();
    g_signalPipe = -1;
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

 private:
  int fds_[2] = {-1, -1};
  struct sigaction oldTerm_ {}, oldInt_ {};
  std::thread watcher_;
};

// prepareRuntimeDir makes the machine-wide runtime directory: root's, mode
// 0755, so that users may connect to its sockets but not replace them.
Error prepareRuntimeDir(const std::string& dir) {
  if (Error err = MkdirAll(dir, 0755)) return err;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return PathErr("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return Errorf("runtime directory %s is not a directory", dir);
  if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0755 && ::chmod(dir.c_str(), 0755) != 0) {
    return PathErr("chmod", dir, errno);
  }
  return {};
}

class RunModeTUN final : public RunMode {
 public:
  std::string Name() const override { return "TUN"; }
  Error SetupAndRun(const logutil::LoggerPtr& logger) override {
    logger->Printf("Entering TUN mode");
    RaiseDescriptorLimit(logger);
    if (Error err = prepareRuntimeDir(config::RuntimeDir())) {
      logger->Printf("cannot prepare the runtime directory: %v", err);
    }
    if (Error err = shutdown::CreateStopEvent()) logger->Printf("cannot create the TCP proxy stop event: %v", err);
    oltun::NATSettings settings;
    // Test-only: "0" keeps the adapter's offloads off, so that a capture of
    // the adapter shows every segment with its complete checksums.
    if (const char* off = std::getenv("OSTRALINK_TEST_ONLY_TUN_OFFLOADS"); off && std::string(off) == "0") {
      settings.offloads = false;
    }
    // Under systemd (Type=notify) the unit counts as started once this is
    // sent, so it goes only when the endpoints and the interface exist;
    // elsewhere it does nothing.
    settings.ready = [] { (void)winsvc::NotifyReady(); };
    auto nat = oltun::TUNNAT::New("100.64.0.0/10", 1500, logger, settings);
    if (!nat.ok()) {
      std::string text = Sprintf("Error creating the TUN device: %v", nat.error());
      WriteStderr(text + "\n");
      return NewError(text);
    }
    Error err;
    {
      oltun::TUNNAT* service = nat->get();
      StopOnSignals signals(
          [service] {
            (void)winsvc::NotifyStopping();  // under systemd: the stop has begun
            service->Stop();
          },
          logger);
      err = service->Start();
    }
    nat->reset();  // closes the endpoints and removes the adapter
    if (err) {
      std::string text = Sprintf("Error starting the TUN device: %v", err);
      WriteStderr(text + "\n");
      return NewError(text);
    }
    logger->Printf("TUN mode ended");
    return {};
  }
};

}  // namespace

std::unique_ptr<RunMode> NewRunModeTUN() { return std::make_unique<RunModeTUN>(); }

}  // namespace ostra::runmodes

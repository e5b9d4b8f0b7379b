// The service run modes: -svcinstall installs the TUN service ("oltun",
// with -tun) or the TCP proxy ("oltcp", with -tcp) as a systemd unit;
// -svcuninstall removes it.
#include <unistd.h>

#include <filesystem>

#include "internal/base/format.h"
#include "internal/base/fsutil.h"
#include "internal/config/values.h"
#include "internal/runmodes/modes_internal.h"
#include "internal/runmodes/runmodes.h"
#include "internal/winsvc/service.h"

namespace ostra::runmodes {
namespace {

// name names the unit and is the key for uninstalling. start_arg is the first argument of the
// service's command line.
struct ServiceInfo {
  std::string name, display_name, description, start_arg;
};

// -tun selects kTunInfo, and anything else selects kTcpInfo. Selection already ensures exactly one
// of -tun and -tcp.
const ServiceInfo kTunInfo{"oltun", "OstraLink TUN mode", "Manages the OstraLink TUN adapter", "-tun"};
const ServiceInfo kTcpInfo{"oltcp", "OstraLink TCP Mode", "The main persistent OstraLink process", "-tcp"};

// absoluteDir makes a directory absolute and clean, without a trailing slash.
Result<std::string> absoluteDir(const std::string& dir) {
  // The non-throwing overloads turn failures into an error naming the directory. With cwd /d,
  // "logs/./x/" normalises to "/d/logs/x/", and the loop then strips the slash, giving
  // "/d/logs/x". The size check keeps "/" intact.
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(dir, ec);
  if (ec) return Errorf("%s: %s", dir, ec.message());
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

class RunModeWSVCI final : public RunMode {
 public:
  std::string Name() const override { return "WSVCI"; }
  Error SetupAndRun(const logutil::LoggerPtr& logger) override {
    const config::Values& flags = config::Flags();
    const ServiceInfo& svc = flags.tun ? kTunInfo : kTcpInfo;
    std::vector<std::string> args{svc.start_arg};
    // A relative -logDir is resolved against the current directory here, so the unit records an
    // absolute path. Without -logDir the arguments are start_arg alone.
    if (!flags.log_dir.empty()) {
      auto dir = absoluteDir(flags.log_dir);
      if (!dir) return dir.error();
      args.push_back("-logDir");
      args.push_back(*dir);
    }
    // A failure is logged, written to stderr and returned. svc_test shows the returned error
    // printed once more.
    if (Error err = winsvc::InstallService(svc.name, svc.display_name, svc.description, args)) {
      logger->Printf("Error installing windows service: %v", err);
      WriteStderr(Sprintf("Error installing windows service: %v\n", err));
      return err;
    }
    // UnitPath gives the path of the unit file just written, which the success line reports.
    const std::string done = Sprintf("Wrote %s and started the service %s\n", winsvc::UnitPath(svc.name), svc.name);
    logger->Printf("%s", done);
    (void)WriteAll(STDOUT_FILENO, done);
    return {};
  }
};

class RunModeWSVCU final : public RunMode {
 public:
  std::string Name() const override { return "WSVCU"; }
  Error SetupAndRun(const logutil::LoggerPtr& logger) override {
    // Uninstall needs only the unit name, chosen by -tun as for install.
    const std::string name = config::Flags().tun ? kTunInfo.name : kTcpInfo.name;
    if (Error err = winsvc::UninstallService(name)) {
      const std::string text = Sprintf("Error uninstalling windows service: %v\n", err);
      // The text already ends in a newline, and it goes to both the log and stderr.
      logger->Printf("%s", text);
      WriteStderr(text);
      return err;
    }
    return {};
  }
};

}  // namespace

// Both factories return new objects that are not shared.
std::unique_ptr<RunMode> NewRunModeWSVCI() { return std::make_unique<RunModeWSVCI>(); }
std::unique_ptr<RunMode> NewRunModeWSVCU() { return std::make_unique<RunModeWSVCU>(); }

}  // namespace ostra::runmodes

// The service layer on systemd: install and remove the TUN service
// ("oltun") and the TCP proxy ("oltcp") as systemd units, remove the TUN
// interface, and the service protocol of a process started by systemd
// (readiness notification, an orderly stop on SIGTERM).
//
// Units: "oltun" is always a system unit; "oltcp" is a system unit when
// installed by root and a user unit (in the user's systemd/user folder,
// driven with "systemctl --user") when installed by an ordinary user.
// Tests redirect the unit folder with OSTRALINK_UNIT_DIR and the systemctl
// program with OSTRALINK_SYSTEMCTL (both must be absolute paths).
//
// The -tcp and -tun run modes use the protocol like this:
//
//   if (winsvc::IsService()) {
//     std::thread([&] {
//       winsvc::RunServiceProtocol("oltcp");   // READY=1, waits for SIGTERM
//       proxy.Close();                         // makes Run below return
//     }).detach();
//   }
//   proxy.Run();
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace ostra::winsvc {

// kTunService and kTcpService are the two service names.
inline constexpr const char* kTunService = "oltun";
inline constexpr const char* kTcpService = "oltcp";

// InstallService writes the unit of `name` (ExecStart: this process's
// executable from /proc/self/exe and `args`, quoted for systemd; mode 0644,
// replaced in one step), then reloads systemd and enables and starts it (an
// installed unit is replaced in place and the service restarted). When a
// step fails the previous state is put back: a new unit is disabled and
// removed, a replaced one is written back and started again.
Error InstallService(const std::string& name, const std::string& displayName, const std::string& description,
                     const std::vector<std::string>& args);

// UninstallService removes the service and, for "oltun" when its unit was
// there to remove, the TUN interface.
Error UninstallService(const std::string& name);

// RemoveService stops, disables and deletes one service's unit. A service
// that is not installed is reported on standard error (one line) and is no
// error.
Error RemoveService(const std::string& name);

// RemoveTunAdapter deletes the network interface "oltun"; an absent
// interface is logged and is no error.
Error RemoveTunAdapter();

// IsService reports whether this process was started by systemd as a
// service: systemd's INVOCATION_ID is set and the parent process is a
// systemd instance (the system manager or a user manager).
bool IsService();

// NotifyReady tells systemd the service is ready ("READY=1" on
// $NOTIFY_SOCKET); without NOTIFY_SOCKET it does nothing.
Error NotifyReady();
// NotifyStopping tells systemd the service is stopping ("STOPPING=1").
Error NotifyStopping();

// RunServiceProtocol logs "Starting as <name> a windows service", reports
// readiness, waits until the process receives SIGTERM (the first SIGTERM
// is taken from then on: the caller decides how to end), reports
// "STOPPING=1" and logs the shut-down. Logs go to the default logger.
void RunServiceProtocol(const std::string& name);

// UnitPath returns the unit file of a service as this user would install it.
std::string UnitPath(const std::string& name);

// execStartLine returns the ExecStart value for a command line: each word
// in double quotes with "\\", "\"" and control characters escaped, "%" as
// "%%" and "$" as "$$", separated by blanks.
std::string execStartLine(const std::vector<std::string>& argv);

// unitText returns the whole unit file of a service.
std::string unitText(const std::string& name, const std::string& displayName, const std::string& description,
                     const std::vector<std::string>& argv, bool user_unit);

}  // namespace ostra::winsvc

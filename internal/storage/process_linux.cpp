// Linux process liveness for the per-user stores: kill(pid, 0) tells
// whether a process exists (ESRCH: none; EPERM: one of another user), and
// /proc/<pid>/status whose it is, since root may signal every process.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/base/format.h"
#include "internal/base/oserror.h"
#include "internal/storage/process.h"

namespace ostra::storage {
namespace {

// ownedByThisUser reads the process's user ids from /proc: true when its
// real or effective user is ours. Without /proc the successful kill(pid, 0)
// has to do; with /proc but no entry, the process has ended meanwhile.
bool ownedByThisUser(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return !std::ifstream("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream ids(line.substr(4));
    long real = -1, effective = -1;
    ids >> real >> effective;
    const long me = static_cast<long>(::geteuid());
    return real == me || effective == me;
  }
  return true;
}

}  // namespace

Result<bool> ProcessRunning(int pid) {
  if (pid <= 0) return Errorf("invalid process id %d", pid);
  if (kill(pid, 0) != 0) {
    if (errno == ESRCH || errno == EPERM) return false;  // EPERM: another user's process
    return Errorf("process %d: %v", pid, MakeError<SyscallError>(errno));
  }
  return ownedByThisUser(pid);  // root may signal every process: the owner decides
}

}  // namespace ostra::storage

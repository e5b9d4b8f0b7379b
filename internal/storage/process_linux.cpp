// Linux process liveness: kill(pid, 0) succeeds or fails with EPERM for a
// live process and fails with ESRCH when there is none.
#include <signal.h>

#include <cerrno>

#include "internal/base/format.h"
#include "internal/base/oserror.h"
#include "internal/storage/process.h"

namespace ostra::storage {

Result<bool> ProcessRunning(int pid) {
  if (pid <= 0) return Errorf("invalid process id %d", pid);
  if (kill(pid, 0) == 0) return true;
  if (errno == EPERM) return true;
  if (errno == ESRCH) return false;
  return Errorf("process %d: %v", pid, MakeError<SyscallError>(errno));
}

}  // namespace ostra::storage

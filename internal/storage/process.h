// Process liveness: whether a process of this user with a given id exists
// on this machine. Used by lock files (stale-lock detection) and by login
// announcements.
#pragma once

#include "internal/base/error.h"

namespace ostra::storage {

// ProcessRunning reports whether a process of this user with this id
// exists (a zombie that its parent has not yet reaped still counts as
// running). The stores are per user, so a process of another user (a
// reused id after a crash and reboot, say) does not count: it cannot be the
// holder of a lock or the author of a login announcement. Fails for ids
// below 1 and when the system cannot tell.
Result<bool> ProcessRunning(int pid);

}  // namespace ostra::storage

// Process liveness: whether a process with a given id exists on this
// machine. Used by lock files (stale-lock detection) and by login
// announcements.
#pragma once

#include "internal/base/error.h"

namespace ostra::storage {

// ProcessRunning reports whether a process with this id exists (a zombie
// that its parent has not yet reaped still counts as running). A process of
// another user counts as running. Fails for ids below 1 and when the
// system cannot tell.
Result<bool> ProcessRunning(int pid);

}  // namespace ostra::storage

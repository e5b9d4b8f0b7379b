// The check of a non-blocking connect that does not rely on WSAPoll, which
// on older Windows never reports a connect that failed.
#pragma once

namespace ostra::evloop {

// PendingConnectOutcome looks at a connect in progress without waiting: 0
// while it is pending, 1 once connected, -1 once it failed (with the WSAE*
// reason in *wsa_error).
int PendingConnectOutcome(int fd, int* wsa_error);

}  // namespace ostra::evloop

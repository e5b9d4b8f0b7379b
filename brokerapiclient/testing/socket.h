// Test support: closing a socket descriptor made by tests/support (a SOCKET
// on Windows, which close() does not release).
#pragma once

namespace ostra::testing {

// CloseSocket closes fd.
void CloseSocket(int fd);

}  // namespace ostra::testing

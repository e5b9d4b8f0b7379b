// Test support: TCP sockets on 127.0.0.1 at ports the system chooses.
#pragma once

namespace ostra::testing {

// LoopbackListener is a listening socket on 127.0.0.1 (fd -1 when none could be made).
struct LoopbackListener {
  int fd = -1;
  int port = 0;
};

// ListenLoopback opens a listening TCP socket on 127.0.0.1 at a free port;
// the caller owns (and closes) the descriptor.
LoopbackListener ListenLoopback(int backlog = 16);

// FreeLoopbackPort returns a TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

}  // namespace ostra::testing

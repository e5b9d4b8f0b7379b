// Test support: the few socket operations of the tests' own servers, the same
// on every system (a socket is an int; on Windows it holds a Winsock SOCKET).
#pragma once

namespace ostra::testing {

// ListenLoopbackOn opens a listening TCP socket on 127.0.0.1:port (0: a port
// the system chooses) and stores the port in *bound; -1 when the port is taken.
int ListenLoopbackOn(int port, int* bound);
// CloseSocket closes fd.
void CloseSocket(int fd);
// AcceptWithin waits at most timeout_ms for a connection on listener and
// accepts it; -1 when none came.
int AcceptWithin(int listener, int timeout_ms);
// ShutdownSocket ends both directions of fd, waking a thread blocked on it.
void ShutdownSocket(int fd);
// SetReceiveTimeout makes a blocked read of fd fail after timeout_ms.
void SetReceiveTimeout(int fd, int timeout_ms);
// IgnoreBrokenPipes keeps a write to a connection the peer closed from
// ending the process (SIGPIPE on Linux; nothing to do on Windows).
void IgnoreBrokenPipes();

}  // namespace ostra::testing

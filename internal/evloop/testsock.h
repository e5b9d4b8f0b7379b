// Socket helpers for the loop's tests and benchmark, the same calls on both
// systems: a connected pair of non-blocking stream sockets (socketpair on
// Linux, a loopback TCP pair on Windows, where WSAPoll takes sockets only),
// and the few socket operations the tests make on them.
#pragma once

#include <string>

namespace ostra::evloop::testsock {

// StreamPair connects sv[0] and sv[1], both non-blocking; false on failure.
bool StreamPair(int sv[2]);
// Send writes up to n bytes: the count written, or -1.
int Send(int fd, const char* data, int n);
// Recv reads up to n bytes: the count, 0 at the end of the stream, or -1
// (nothing to read yet, or an error).
int Recv(int fd, char* buf, int n);
// ShutdownWrite ends this side's sending (the peer reads the end).
void ShutdownWrite(int fd);
// Close closes the socket.
void Close(int fd);
// Accept takes one connection from a listening socket: the socket, or -1.
int Accept(int listen_fd);
// NoDelay reports whether TCP_NODELAY is on.
bool NoDelay(int fd);
// StartConnect begins a non-blocking connect to 127.0.0.1:port and returns
// the socket (-1 when none could be made) without waiting for it.
int StartConnect(int port);

}  // namespace ostra::evloop::testsock

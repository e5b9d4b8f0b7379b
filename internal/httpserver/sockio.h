// The few socket operations the event-loop server makes on an accepted
// connection, the same calls on both systems (POSIX sockets on Linux,
// Winsock on Windows, where a SOCKET travels as an int as in the loop).
#pragma once

#include <cstddef>
#include <string>

namespace ostra::httpserver::sockio {

// IO is the outcome of one non-blocking send or receive.
struct IO {
  long n = 0;          // bytes moved (> 0), 0 at the end of the stream (receive), -1 on failure
  bool again = false;  // with n == -1: nothing can move now, wait for readiness
};

// SendSome writes up to `len` bytes without waiting and without a signal
// when the peer has gone.
IO SendSome(int fd, const char* data, size_t len);
// RecvSome reads up to `len` bytes without waiting.
IO RecvSome(int fd, char* buf, size_t len);
// ShutdownWrite ends this side's sending; the peer reads the end.
void ShutdownWrite(int fd);
// Close closes the connection's socket.
void Close(int fd);
// PeerAddr returns the other end as "a.b.c.d:port" ("" when unknown or not IPv4).
std::string PeerAddr(int fd);

}  // namespace ostra::httpserver::sockio

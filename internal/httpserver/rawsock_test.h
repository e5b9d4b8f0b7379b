// The plain client-side socket calls of the page server's tests, the same on
// both systems: a blocking loopback connect, whole sends, a bounded wait for
// input, and receives. A socket travels as an int, as in the event loop.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostra::httpserver::testing::rawsock {

// Connect makes a blocking TCP connection to 127.0.0.1:port; *fd is the
// socket (-1 when none could be made), the result says whether it connected.
bool Connect(uint16_t port, int* fd);
// SendAll writes all of `len` bytes; false on failure.
bool SendAll(int fd, const char* data, size_t len);
// WaitReadable waits up to `millis` for input or the end of the stream.
bool WaitReadable(int fd, int millis);
// Recv reads up to `len` bytes: the count, 0 at the end, -1 on failure.
long Recv(int fd, char* buf, size_t len);
// Close closes the socket (nothing for -1).
void Close(int fd);

}  // namespace ostra::httpserver::testing::rawsock

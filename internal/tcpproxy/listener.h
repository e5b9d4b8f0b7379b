// The proxy's listening socket: bound on the local IP at a port the system
// chooses, accepted from by one task, closed by the coordinator (which wakes
// a blocked accept).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "internal/base/error.h"

namespace ostra::tcpproxy {

class Listener {
 public:
  // Listen binds "ip:0" and listens.
  static Result<std::shared_ptr<Listener>> Listen(const std::string& ip);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Addr is "ip:port" of the bound socket.
  const std::string& Addr() const { return addr_; }
  uint16_t Port() const { return port_; }
  // Accept waits for a connection; the accepted descriptor, or the error
  // with its errno (AcceptErrno) once the listener is closed or broken.
  Result<int> Accept();
  // Close wakes a blocked Accept and makes every later one fail; the
  // descriptor itself is released with the last reference.
  void Close();
  bool Closed() const { return closed_.load(); }

 private:
  Listener(int fd, std::string addr, uint16_t port) : fd_(fd), addr_(std::move(addr)), port_(port) {}
  const int fd_;
  const std::string addr_;
  const uint16_t port_;
  std::atomic<bool> closed_{false};
};
using ListenerPtr = std::shared_ptr<Listener>;

// AcceptErrno returns the errno carried by an Accept error (0 if none).
int AcceptErrno(const Error& err);
// TemporaryAcceptError reports whether accept may succeed if tried again
// (descriptor or memory shortage, an aborted or interrupted connection, the
// network errors that Linux passes on from a new connection).
bool TemporaryAcceptError(int err);
// NextAcceptDelay is the wait after one more temporary error: 5 ms first,
// then doubled, at most 1 s. `previous` is 0 after a success.
std::chrono::milliseconds NextAcceptDelay(std::chrono::milliseconds previous);

}  // namespace ostra::tcpproxy

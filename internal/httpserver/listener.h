// TCP listening sockets for the local HTTP servers: listen on a "host:port"
// address, accept connections with TCP keep-alive switched on (blocking, or
// without waiting for an event loop), and wake a blocked Accept when the
// listener is shut down.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace ostra::httpserver {

// kKeepAlivePeriod is the TCP keep-alive period of every accepted connection.
inline constexpr std::chrono::seconds kKeepAlivePeriod{180};

class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Listen binds and listens on `address` ("host:port"; an empty host means
  // every interface, port 0 a port chosen by the system).
  static Result<std::unique_ptr<Listener>> Listen(std::string_view address);

  // Addr returns the address actually listened on, e.g. "127.0.0.1:40123".
  std::string Addr() const { return addr_; }

  // Accept waits for a connection and returns its socket (owned by the
  // caller), with keep-alive on and a period of kKeepAlivePeriod. After
  // Shutdown it fails with ErrListenerClosed.
  Result<int> Accept();

  // TryAccept takes one waiting connection without blocking and returns its
  // socket (owned by the caller, non-blocking, options as Accept's), or -1
  // when none is waiting. After Shutdown it fails with ErrListenerClosed.
  Result<int> TryAccept();

  // Fd is the listening socket (non-blocking), for an event loop to watch.
  int Fd() const { return fd_; }

  // Port returns the port actually listened on.
  uint16_t Port() const { return port_; }

  // Shutdown wakes a blocked Accept and makes every later Accept fail; safe
  // to call from any thread, more than once.
  void Shutdown();

 private:
  Listener(int fd, std::string addr, uint16_t port) : fd_(fd), addr_(std::move(addr)), port_(port) {}
  Result<int> acceptOne(int flags);
  const int fd_;  // closed only by the destructor, so Shutdown never meets a reused descriptor
  const std::string addr_;
  const uint16_t port_;
  std::atomic<bool> shut_{false};
};

// ErrListenerClosed is Accept's error after Shutdown.
extern const Error ErrListenerClosed;

// SplitHostPort splits "host:port" or "[v6 host]:port" into its two parts.
Error SplitHostPort(std::string_view address, std::string* host, std::string* port);

// IsTemporaryAcceptError reports whether an accept failure may go away by
// itself (descriptor or memory shortage, an aborted connection).
bool IsTemporaryAcceptError(const Error& err);

}  // namespace ostra::httpserver

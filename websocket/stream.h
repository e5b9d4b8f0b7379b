// Byte streams under a WebSocket connection: plain TCP and TLS (OpenSSL) on a
// socket, with the TCP dial and the TLS client and server handshakes.
//
// A stream may be read by one task while another writes; Close may come from
// any task and makes blocked reads and writes return ErrClosed. The socket is
// released when the last reference to the stream goes away.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "websocket/io.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace ostra::websocket {

// ErrTimeout: a wait passed its deadline ("i/o timeout").
extern const Error ErrTimeout;
// ErrInterrupted: a wait was cut short by its Interrupter ("operation was canceled").
extern const Error ErrInterrupted;

// Interrupter lets another task cut short the waits of a dial in progress
// (TCP connect, TLS handshake, the upgrade response). Once interrupted it
// stays so.
class Interrupter {
 public:
  Interrupter();
  ~Interrupter();
  Interrupter(const Interrupter&) = delete;
  Interrupter& operator=(const Interrupter&) = delete;
  void Interrupt();
  bool Interrupted() const;
  // Fd becomes readable once interrupted (for poll).
  int Fd() const { return fd_; }

 private:
  int fd_;
};

// WaitLimit bounds the waits of a stream's reads and writes: an absolute
// deadline, and an interrupter that ends them early. Unset parts do not limit.
struct WaitLimit {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::shared_ptr<const Interrupter> interrupter;
  bool Limited() const { return deadline.has_value() || interrupter != nullptr; }
};

class Stream : public Reader, public Writer {
 public:
  // SetWaitLimit applies a limit to later reads and writes; an empty limit
  // clears it. Set by the task that uses the stream, before others share it.
  virtual void SetWaitLimit(const WaitLimit& limit) { (void)limit; }
  // Close shuts the stream down in both directions at once.
  virtual Error Close() = 0;
  // CloseWrite ends the writing direction (TLS: close_notify, then TCP FIN).
  virtual Error CloseWrite() = 0;
  // Fd returns the socket (for socket options and tests).
  virtual int Fd() const = 0;
};

// TLSConfig holds the client side's TLS settings.
struct TLSConfig {
  // InsecureSkipVerify switches certificate and host-name checks off.
  bool insecure_skip_verify = false;
  // ServerName is sent as SNI and checked against the certificate; "" means the URL's host.
  std::string server_name;
  // RootCAsPEM replaces the system's trusted roots when not empty (PEM text).
  std::string root_cas_pem;
};

// DialTCP connects to "host:port" (numeric or resolvable host) within the
// limit. The socket has TCP keepalive on, so a path that dies while the
// connection is idle is found.
Result<std::shared_ptr<Stream>> DialTCP(const std::string& host_port, const WaitLimit& limit = {});

// NewFdStream takes ownership of a connected socket as a plain stream.
std::shared_ptr<Stream> NewFdStream(int fd);

// TLSClient runs the client handshake over a connected plain stream's socket
// within the limit and returns the TLS stream; host is the name checked
// against the certificate. Connections share one client context per setting
// (insecure, roots) for the life of the process, so the trusted roots are
// loaded once.
Result<std::shared_ptr<Stream>> TLSClient(std::shared_ptr<Stream> plain, const TLSConfig& config,
                                          const std::string& host, const WaitLimit& limit = {});

// ClientContext returns the shared client context for a setting (exposed for tests).
Result<SSL_CTX*> ClientContext(const TLSConfig& config);

// NewClientSSL prepares a client TLS connection on a connected socket the way
// TLSClient does, for callers that drive the handshake themselves: the shared
// context of the setting, SNI and the certificate's host-name check for
// `host` (or config.server_name), and the shared session cache (a cached
// session is offered; new ones are kept). The caller frees it with SSL_free.
Result<SSL*> NewClientSSL(const TLSConfig& config, const std::string& host, int fd);

// OpenSSLErrorText drains the thread's OpenSSL error queue into one text
// ("unknown error" when it is empty).
std::string OpenSSLErrorText();

// ClientHandshakeError describes a failed client handshake (err is
// SSL_get_error's answer to SSL_connect), as TLSClient reports it.
Error ClientHandshakeError(SSL* ssl, int err);

// TLSServer runs the server handshake on an accepted socket (taken over) with
// a context that holds the certificate and key; used by relays and tests.
Result<std::shared_ptr<Stream>> TLSServer(int fd, SSL_CTX* ctx);

}  // namespace ostra::websocket

// Byte streams under a WebSocket connection: plain TCP and TLS (OpenSSL) on a
// socket, with the TCP dial and the TLS client and server handshakes.
//
// A stream may be read by one task while another writes; Close may come from
// any task and makes blocked reads and writes return ErrClosed. The socket is
// released when the last reference to the stream goes away.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "websocket/io.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace ostra::websocket {

class Stream : public Reader, public Writer {
 public:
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

// DialTCP connects to "host:port" (numeric or resolvable host).
Result<std::shared_ptr<Stream>> DialTCP(const std::string& host_port);

// NewFdStream takes ownership of a connected socket as a plain stream.
std::shared_ptr<Stream> NewFdStream(int fd);

// TLSClient runs the client handshake over a connected plain stream's socket
// and returns the TLS stream; host is the name checked against the certificate.
Result<std::shared_ptr<Stream>> TLSClient(std::shared_ptr<Stream> plain, const TLSConfig& config,
                                          const std::string& host);

// TLSServer runs the server handshake on an accepted socket (taken over) with
// a context that holds the certificate and key; used by relays and tests.
Result<std::shared_ptr<Stream>> TLSServer(int fd, SSL_CTX* ctx);

}  // namespace ostra::websocket

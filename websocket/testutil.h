// Test helpers (linked by tests only): a throw-away certificate authority and
// server certificate, a TLS server on 127.0.0.1 that hands each accepted
// stream to a handler, raw frame reading and writing, and the server half of
// the opening handshake.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "websocket/rawframe.h"
#include "websocket/stream.h"
#include "websocket/websocket.h"

namespace ostra::websocket::testutil {

// TestCA is a self-signed root and a server certificate for 127.0.0.1 and
// "localhost" signed by it.
struct TestCA {
  std::string root_pem;        // trust this on the client side
  SSL_CTX* server_ctx;         // server certificate and key; owned
  ~TestCA();
};
// MakeTestCA creates a new key pair and certificates (P-256, valid for a day).
std::unique_ptr<TestCA> MakeTestCA();

// TLSTestServer accepts TLS connections on 127.0.0.1 at a free port and runs
// the handler for each on its own thread. The destructor closes every stream
// and joins the threads.
class TLSTestServer {
 public:
  using Handler = std::function<void(std::shared_ptr<Stream> stream, int index)>;
  TLSTestServer(SSL_CTX* ctx, Handler handler);
  ~TLSTestServer();
  int port() const { return port_; }
  // URL returns "wss://127.0.0.1:<port><path>".
  std::string URL(const std::string& path) const;
  // Accepted counts accepted connections.
  int Accepted() const { return accepted_.load(); }

 private:
  void AcceptLoop();
  SSL_CTX* ctx_;
  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread accept_thread_;
  std::mutex mu_;  // guards streams_ and workers_
  std::vector<std::shared_ptr<Stream>> streams_;
  std::vector<std::thread> workers_;
};

// Request is a parsed upgrade request.
struct Request {
  std::string method, target;
  std::map<std::string, std::string> header;  // canonical names
};
// ReadRequest reads the request line and headers, byte by byte.
Result<Request> ReadRequest(Stream& s);
// Accept101 answers with a correct 101 response plus extra header lines ("Name: value\r\n...").
Error Accept101(Stream& s, const Request& req, const std::string& extra_lines = "");
// Upgrade reads the request and answers 101; returns the request.
Result<Request> Upgrade(Stream& s);

// Frame is one raw frame.
struct Frame {
  bool fin = false;
  uint8_t rsv = 0;  // the 0x70 bits of byte 0
  int opcode = 0;
  bool masked = false;
  std::string payload;  // unmasked
};
// ReadFrame reads one frame from a raw stream.
Result<Frame> ReadFrame(Stream& s);
// EncodeFrame (websocket/rawframe.h) builds a frame.
// WriteAll writes bytes to the stream.
Error WriteAll(Stream& s, std::string_view bytes);
// CloseBody builds a close payload (code, text).
std::string CloseBody(int code, std::string_view text = "");

// InstallWatchdog ends the test process if one test runs longer than the given seconds.
void InstallWatchdog(unsigned seconds);

}  // namespace ostra::websocket::testutil

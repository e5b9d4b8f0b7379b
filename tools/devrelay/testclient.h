// A small client of the tests' own for the development relay: blocking TLS
// to a loopback port, one-shot HTTP requests, and a raw WebSocket connection
// with its own (independent) frame reader and writer. Every read is bounded
// by a receive time-out, so a test never hangs on it.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace ostra::devrelay::testclient {

// TLSStream is a blocking TLS connection to 127.0.0.1:port that trusts ca_pem.
class TLSStream {
 public:
  static Result<std::unique_ptr<TLSStream>> Dial(int port, const std::string& ca_pem, int timeout_ms = 10000);
  ~TLSStream();
  // WriteAll writes every byte.
  Error WriteAll(std::string_view data);
  // ReadExact reads exactly n bytes (an error at end of input or time-out).
  Error ReadExact(char* buf, size_t n);
  // ReadSome reads what is there: >0 bytes, 0 at end of input, <0 on error or time-out.
  long ReadSome(char* buf, size_t n);
  // Cut closes the TCP connection at once (no close frame, no TLS close).
  void Cut();
  int fd() const { return fd_; }

 private:
  TLSStream() = default;
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string pushback_;  // bytes read past an HTTP head
  std::string last_error_;  // why the last read failed
  friend class WSClient;
  friend Result<struct HTTPResponse> ReadResponse(TLSStream& s, bool head_only);
};

struct HTTPResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string Header(const std::string& lower) const {
    auto it = headers.find(lower);
    return it == headers.end() ? "" : it->second;
  }
};

using Headers = std::map<std::string, std::string>;

// ReadResponse reads one response from s (head only for a 101 when head_only).
Result<HTTPResponse> ReadResponse(TLSStream& s, bool head_only);

// Request sends one request and reads the whole response.
Result<HTTPResponse> Request(int port, const std::string& ca_pem, const std::string& method, const std::string& target,
                             const Headers& headers = {}, const std::string& body = "");

// WSFrame is a frame as read by the test client.
struct WSFrame {
  bool fin = false;
  uint8_t opcode = 0;
  bool masked = false;
  std::string payload;
};

// WSClient is a raw WebSocket connection that writes unmasked frames by default.
class WSClient {
 public:
  // Connect upgrades target (e.g. "/connect?sid=x&ack=0&pos=0"); a refused
  // upgrade is an error and leaves its response in *refused.
  static Result<std::unique_ptr<WSClient>> Connect(int port, const std::string& ca_pem, const std::string& target,
                                                   const Headers& headers = {}, HTTPResponse* refused = nullptr);
  // SendFrame writes one frame: first byte (FIN, RSV, opcode) and payload, optionally masked.
  Error SendFrame(uint8_t first_byte, std::string_view payload, bool masked = false);
  // SendData writes one tunnel message: the 4-byte acknowledgement and the payload.
  Error SendData(uint32_t ack, std::string_view payload, bool masked = false);
  // SendNegAck writes the negative acknowledgement.
  Error SendNegAck();
  // ReadFrame reads one frame.
  Result<WSFrame> ReadFrame();
  TLSStream& stream() { return *stream_; }

 private:
  std::unique_ptr<TLSStream> stream_;
};

// TunnelReader collects a relay stream from tunnel messages, recording acknowledgements.
struct TunnelReader {
  std::string data;         // payload bytes received
  uint32_t last_ack = 0;    // low 24 bits of the last acknowledgement seen
  bool negative = false;    // the relay's negative acknowledgement arrived
  int short_messages = 0;   // binary messages shorter than 4 bytes
  // ReadUntil reads frames until pred() holds; an error on failure or a close.
  template <class Pred>
  Error ReadUntil(WSClient& ws, Pred pred) {
    while (!pred()) {
      if (Error err = ReadOne(ws)) return err;
    }
    return {};
  }
  Error ReadOne(WSClient& ws);
};

}  // namespace ostra::devrelay::testclient

// The WebSocket client: the opening handshake over TCP or TLS, framed
// messages in both directions, control frames and their default handlers,
// close codes, and optional per-message compression (no context takeover).
//
// Frames this side writes carry no masking key (the relay expects that);
// frames from the peer are accepted masked or unmasked.
//
// One task may read (NextReader and the message reader) while another writes
// data messages; control frames (WriteControl, the automatic pong and close
// replies) may come from any task. Frames never interleave on the stream.
//
// API stability: this header is used by the tunnel and by the development
// relay; changes are announced here.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "websocket/io.h"
#include "websocket/stream.h"

namespace ostra::websocket {

// Message and frame types (opcodes).
inline constexpr int kContinuationFrame = 0;
inline constexpr int kTextMessage = 1;
inline constexpr int kBinaryMessage = 2;
inline constexpr int kCloseMessage = 8;
inline constexpr int kPingMessage = 9;
inline constexpr int kPongMessage = 10;

// Close codes.
inline constexpr int kCloseNormalClosure = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseUnsupportedData = 1003;
inline constexpr int kCloseNoStatusReceived = 1005;
inline constexpr int kCloseAbnormalClosure = 1006;
inline constexpr int kCloseInvalidFramePayloadData = 1007;
inline constexpr int kClosePolicyViolation = 1008;
inline constexpr int kCloseMessageTooBig = 1009;
inline constexpr int kCloseMandatoryExtension = 1010;
inline constexpr int kCloseInternalServerErr = 1011;
inline constexpr int kCloseTLSHandshake = 1015;

// Largest payload of a control frame, in bytes.
inline constexpr size_t kMaxControlFramePayloadSize = 125;

// Errors with fixed texts.
extern const Error ErrBadHandshake;           // "websocket: bad handshake"
extern const Error ErrMalformedURL;           // "malformed ws or wss URL"
extern const Error ErrInvalidCompression;     // "websocket: invalid compression negotiation"
extern const Error ErrCloseSent;              // "websocket: close sent"
extern const Error ErrWriteTimeout;           // "websocket: write timeout"
extern const Error ErrWriteClosed;            // "websocket: write closed"
extern const Error ErrBadWriteMessageType;    // "websocket: bad write message type"
extern const Error ErrInvalidControlFrame;    // "websocket: invalid control frame"
extern const Error ErrReadLimit;              // "websocket: read limit exceeded"

// CloseError is returned by NextReader when the peer closed the connection
// (or the stream ended mid-frame: code 1006, "unexpected EOF").
class CloseError final : public ErrorImpl {
 public:
  CloseError(int code, std::string text) : code(code), text(std::move(text)) {}
  // Text is "websocket: close <code> (<description>): <text>".
  std::string Text() const override;
  int code;
  std::string text;
};

// IsCloseError reports whether err is a CloseError with one of the codes.
bool IsCloseError(const Error& err, std::initializer_list<int> codes);

// Header is an ordered list of HTTP header fields (name, value).
using Header = std::vector<std::pair<std::string, std::string>>;

// CanonicalHeaderKey returns a header name in canonical form ("Sec-Websocket-Key").
std::string CanonicalHeaderKey(std::string_view name);
// HeaderGet returns the first value of a header field (case-insensitive name), or "".
std::string HeaderGet(const Header& h, std::string_view name);

// Response is the HTTP response of the opening handshake.
struct Response {
  int status_code = 0;
  std::string status;  // "101 Switching Protocols"
  Header header;
  std::string body;  // at most 1024 bytes after a failed handshake; empty after success
};

// Dialer holds the settings of a dial.
struct Dialer {
  // TLS settings for "wss" URLs.
  TLSConfig tls;
  // Size of the buffered reader, bytes (0: 4096; below 125: 125).
  size_t read_buffer_size = 0;
  // Payload bytes per written frame, bytes (0: 4096).
  size_t write_buffer_size = 0;
  // NetDial opens the TCP connection to "host:port"; unset: a plain TCP dial.
  std::function<Result<std::shared_ptr<Stream>>(const std::string& host_port)> net_dial;
  // HandshakeTimeout bounds the whole dial: TCP connect, TLS handshake and
  // the upgrade response (0: no limit). A dial past it fails with an error
  // that wraps ErrTimeout.
  std::chrono::nanoseconds handshake_timeout{0};
  // Interrupter, when set, ends the dial's waits at once; the dial then fails
  // with an error that wraps ErrInterrupted.
  std::shared_ptr<const Interrupter> interrupter;
};

class Conn;
class MessageReader;
class MessageWriter;

// DialResult is what Dial returns: the connection on success, the handshake
// response whenever one was read (also on failure), and the error.
struct DialResult {
  std::shared_ptr<Conn> conn;
  std::optional<Response> response;
  Error err;
};

// Dial opens a WebSocket connection to a "ws://" or "wss://" URL with the
// caller's extra request headers.
DialResult Dial(const Dialer& dialer, const std::string& url, const Header& request_header);

// ComputeAcceptKey returns the "Sec-WebSocket-Accept" value for a challenge key.
std::string ComputeAcceptKey(std::string_view challenge_key);

// NextReaderResult is a message type and a reader of its payload, or an error.
struct NextReaderResult {
  int type = -1;
  std::shared_ptr<Reader> reader;
  Error err;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // NewConn wraps an open stream after a completed handshake. A server-side
  // connection (is_server) is what a relay uses; it also writes unmasked.
  static std::shared_ptr<Conn> NewConn(std::shared_ptr<Stream> stream, bool is_server, size_t read_buffer_size,
                                       size_t write_buffer_size);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // NextReader returns the next text or binary message; control frames met on
  // the way go to the handlers. Errors are sticky.
  NextReaderResult NextReader();
  // NextWriter returns a writer for one new message; closing it sends the final frame.
  Result<std::shared_ptr<WriteCloser>> NextWriter(int type);
  // WriteMessage writes one whole message (NextWriter, Write, Close).
  Error WriteMessage(int type, const uint8_t* data, size_t n);
  // WriteControl writes one close, ping or pong frame; waits for the write gate until deadline.
  Error WriteControl(int type, std::string_view payload, std::chrono::system_clock::time_point deadline);
  // Close closes the underlying stream at once, without a close frame.
  Error Close();

  // Handlers, called from the reading task. Unset (nullptr) restores the default.
  void SetPingHandler(std::function<Error(std::string_view payload)> h);
  void SetPongHandler(std::function<Error(std::string_view payload)> h);
  void SetCloseHandler(std::function<Error(int code, std::string_view text)> h);
  // SetReadLimit sets the largest message in bytes (0: no limit).
  void SetReadLimit(int64_t limit);
  // Subprotocol returns the negotiated subprotocol ("" here).
  const std::string& Subprotocol() const { return subprotocol_; }
  // IsServer reports whether this is the accepting side.
  bool IsServer() const { return is_server_; }
  // UnderlyingStream returns the byte stream under the connection.
  const std::shared_ptr<Stream>& UnderlyingStream() const { return stream_; }

 private:
  friend class MessageReader;
  friend class MessageWriter;
  friend DialResult Dial(const Dialer&, const std::string&, const Header&);
  struct Impl;
  Error WriteFrame(const uint8_t* frame, size_t n, std::optional<std::chrono::system_clock::time_point> deadline,
                   int frame_type);
  IOResult ReadMessageBytes(MessageReader* r, uint8_t* p, size_t n);
  IOResult ReadRaw(uint8_t* p, size_t n);
  Result<int> AdvanceFrame();
  Error HandleProtocolError(const std::string& message);
  static Error UnexpectedEOF(const Error& err);
  void EnableCompression();
  Conn(std::shared_ptr<Stream> stream, bool is_server, size_t read_buffer_size, size_t write_buffer_size);

  std::shared_ptr<Stream> stream_;  // the TLS or TCP byte stream
  const bool is_server_;  // accepted by a relay rather than dialled; frames are unmasked either way
  std::string subprotocol_;
  std::unique_ptr<Impl> impl_;  // framing state of both directions
};

}  // namespace ostra::websocket

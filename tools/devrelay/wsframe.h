// Server-side WebSocket framing for the development relay: the opening
// handshake's accept key, an incremental frame parser that takes client
// frames masked or unmasked, and the encoder of the (unmasked) frames the
// relay sends. Deliberately independent of the client's framing code, so that
// a mistake on one side is not mirrored on the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/devrelay/bytequeue.h"

namespace ostra::devrelay {

enum Opcode : uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

// AcceptKey returns the Sec-WebSocket-Accept value for a client's key.
std::string AcceptKey(std::string_view client_key);

// Frame is one whole frame taken off the wire, payload unmasked.
struct Frame {
  bool fin = false;
  uint8_t opcode = 0;
  bool masked = false;
  // The payload, unmasked in the parser's buffer: valid until the parser is
  // next fed (Feed, Room).
  std::string_view payload;
};

// FrameParser cuts frames out of a byte stream fed in pieces.
class FrameParser {
 public:
  // Feed appends received bytes.
  void Feed(const char* data, size_t n) { buf_.Append(data, n); }
  // Room returns space for n bytes to read into, in place; Commit(k) adds the
  // first k of them (so a TLS read lands in the parser with no copy between).
  char* Room(size_t n) { return buf_.Room(n); }
  void Commit(size_t k) { buf_.Commit(k); }
  // Next takes one whole frame when there is one. Returns false when more bytes
  // are needed; sets *error (and returns false) on a frame no client may send.
  bool Next(Frame* out, std::string* error);
  // Buffered returns the number of bytes fed but not yet parsed.
  size_t Buffered() const { return buf_.size(); }

  // The largest payload accepted in one frame (a bound on memory per peer).
  static constexpr uint64_t kMaxFramePayload = 64u << 20;

 private:
  ByteQueue buf_;
};

// AppendFrame encodes one final, unmasked frame onto *out.
void AppendFrame(std::string* out, uint8_t opcode, std::string_view payload);
// AppendFrameHeader encodes the header of a final, unmasked frame of `len` bytes.
void AppendFrameHeader(std::string* out, uint8_t opcode, uint64_t len);
// AppendCloseFrame encodes a close frame with a code and reason.
void AppendCloseFrame(std::string* out, uint16_t code, std::string_view reason);

}  // namespace ostra::devrelay

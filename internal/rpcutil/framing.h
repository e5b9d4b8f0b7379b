// The byte form of one RPC message on a stream socket: {"message":{...}}
// with sorted keys, no blanks, HTML-safe escapes, and one line feed; and a
// decoder that cuts a continuous byte stream into such frames, bounded in
// size and nesting so that a hostile peer cannot exhaust memory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/rpcutil/message.h"

namespace ostra::rpcutil {

// Largest frame (one JSON value, bytes) the decoder accepts.
inline constexpr size_t kMaxFrameBytes = 1 << 20;
// Deepest nesting of objects and arrays the decoder accepts in one frame.
inline constexpr int kMaxFrameNesting = 32;

// EncodeFrame renders a message in the exact wire form, line feed included.
std::string EncodeFrame(const Message& m);
// AppendJSONString appends s as a JSON string literal (quotes included),
// escaping <, >, &, U+2028 and U+2029 and replacing invalid UTF-8 by U+FFFD.
void AppendJSONString(std::string& out, std::string_view s);

// FrameDecoder accepts any JSON on the stream, one value after another;
// bytes after the end of one value stay buffered for the next.
class FrameDecoder {
 public:
  enum class Status { kNeedMore, kFrame, kError };
  struct Outcome {
    Status status = Status::kNeedMore;
    // For kFrame: the inner map, or nullopt when the frame had no "message"
    // member or a null one.
    std::optional<Message> message;
    Error err;  // for kError
  };

  // Feed appends bytes read from the stream.
  void Feed(std::string_view bytes);
  // Next returns the next complete frame, kNeedMore, or a (final) error.
  Outcome Next();
  // Partial reports whether a frame has begun but not yet ended.
  bool Partial() const { return in_value_; }
  // Buffered returns how many bytes are held (for bounds checks in tests).
  size_t Buffered() const { return buf_.size() - start_; }

 private:
  Outcome decodeValue(std::string_view text);

  std::string buf_;      // unread bytes live in [start_, size)
  size_t start_ = 0;     // beginning of the current value (or of unscanned whitespace)
  size_t scan_ = 0;      // next byte to scan
  bool in_value_ = false;
  bool in_string_ = false;
  bool escape_ = false;
  int depth_ = 0;
  Error failed_;  // sticky once the stream was found malformed
};

}  // namespace ostra::rpcutil

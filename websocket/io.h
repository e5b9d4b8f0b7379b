// Byte-stream interfaces shared by the WebSocket client and its users: a
// reader, a writer and their closable forms, with the end-of-input errors.
//
// A Read returns the count of bytes placed in the buffer and an error; end of
// input is a count of 0 with ErrEOF. A Write either writes every byte or
// returns an error together with the count it did write.
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal/base/error.h"

namespace ostra::websocket {

// ErrEOF marks the end of input ("EOF").
extern const Error ErrEOF;
// ErrUnexpectedEOF marks input that ended inside a unit ("unexpected EOF").
extern const Error ErrUnexpectedEOF;
// ErrClosed is returned by operations on a stream that was closed locally.
extern const Error ErrClosed;

// IOResult is the outcome of one Read or Write: a count and an error.
struct IOResult {
  size_t n = 0;
  Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Read reads up to n bytes into buf; {0, ErrEOF} at end of input.
  virtual IOResult Read(uint8_t* buf, size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Write writes all n bytes, or fails with the count written so far.
  virtual IOResult Write(const uint8_t* data, size_t n) = 0;
};

class ReadCloser : public Reader {
 public:
  // Close releases the stream; a blocked Read returns with an error.
  virtual Error Close() = 0;
};

class WriteCloser : public Writer {
 public:
  // Close ends the stream (for a message writer: sends the final frame).
  virtual Error Close() = 0;
};

// ReadFull reads exactly n bytes; a short read ends in ErrUnexpectedEOF
// (or ErrEOF when no byte at all was read).
IOResult ReadFull(Reader& r, uint8_t* buf, size_t n);

}  // namespace ostra::websocket

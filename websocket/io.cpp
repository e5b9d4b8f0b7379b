// The shared end-of-input errors and ReadFull.
#include "websocket/io.h"

namespace ostra::websocket {

const Error ErrEOF = NewError("EOF");
const Error ErrUnexpectedEOF = NewError("unexpected EOF");
const Error ErrClosed = NewError("use of closed network connection");

// Loops until all n bytes arrive; with n == 0 it returns {0, no error} without calling Read.
IOResult ReadFull(Reader& r, uint8_t* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    IOResult got = r.Read(buf + done, n - done);
    done += got.n;
    if (got.err) {
      // An error that comes with the last needed bytes still counts as success.
      if (done == n) break;
      // Example: with n = 10, a read of 4 bytes followed by {0, ErrEOF} gives {4,
      // ErrUnexpectedEOF}.
      if (got.err == ErrEOF) return {done, done == 0 ? ErrEOF : ErrUnexpectedEOF};
      return {done, got.err};
    }
  }
  return {done, Error()};
}

}  // namespace ostra::websocket

// The tunnel's local endpoint as the event loop drives it: bytes are read
// straight into message buffers that leave room in front for the tunnel's
// 4-byte acknowledgement header and the WebSocket frame header, writes take
// what the endpoint accepts now and keep the rest until it drains, and the
// half-closes wait for kept bytes to go out first.
//
// Two kinds, chosen by NewLocalPort: an endpoint with descriptors that can be
// made non-blocking (a socket, a pipe) is watched by the loop itself; any
// other endpoint (a terminal, a regular file, a stream of a test) is read and
// written by two threads of its own that hand bytes to and from the loop.
//
// Everything but construction runs on the loop thread; handlers run there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "internal/base/error.h"
#include "internal/evloop/loop.h"
#include "internal/websockets/pipe.h"
#include "websocket/async_conn.h"

namespace ostra::websockets {

// kAckHeaderSize: the acknowledgement header in front of every tunnel message.
inline constexpr size_t kAckHeaderSize = 4;

// NewLocalBuffer returns a message buffer of kAckHeaderSize + kLocalReadSize
// payload bytes from the process's pool; it goes back to the pool when the
// last reference (the unacknowledged data, a write queue) lets go of it.
std::shared_ptr<websocket::MessageBuffer> NewLocalBuffer();

struct LocalHandlers {
  // Bytes read: the buffer's payload past kAckHeaderSize up to Size().
  std::function<void(std::shared_ptr<websocket::MessageBuffer> buf)> on_data;
  // Reading ended: websocket::ErrEOF at the end of input, else the failure. Runs once.
  std::function<void(Error err)> on_read_end;
  // Every byte given to Write has gone out (after a Write that had to keep some).
  std::function<void()> on_drained;
  // Kept bytes could not be written; the endpoint is of no further use for writing.
  std::function<void(Error err)> on_write_error;
  // How many more bytes the reader takes before it stops reading (its flow
  // control): one readiness event reads no more buffers than it takes to
  // reach that, so reading passes it by less than one buffer. Unset: no limit.
  std::function<size_t()> read_room;
};

class LocalPort {
 public:
  virtual ~LocalPort() = default;
  // Begin installs the handlers; reading starts with SetReading(true).
  virtual void Begin(LocalHandlers handlers) = 0;
  // SetReading switches reading on or off (flow control). A port driven by
  // threads may still deliver one read that was under way.
  virtual void SetReading(bool on) = 0;
  // Write takes all n bytes: what the endpoint does not accept now is copied
  // and written once it can. An error means the endpoint failed.
  virtual Error Write(const uint8_t* data, size_t n) = 0;
  // Pending counts bytes taken by Write and not yet written.
  virtual size_t Pending() const = 0;
  // CloseRead ends the reading direction.
  virtual void CloseRead() = 0;
  // CloseWrite ends the writing direction once the kept bytes are out.
  virtual void CloseWrite() = 0;
  // Close releases the endpoint at once (kept bytes are dropped); no handler runs after it.
  virtual void Close() = 0;
};

// NewLocalPort wraps the tunnel's endpoint for the loop.
std::unique_ptr<LocalPort> NewLocalPort(evloop::Loop& loop, std::shared_ptr<BidirectionalPipe> pipe);

}  // namespace ostra::websockets

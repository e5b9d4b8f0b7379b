// The seam between an RPC connection and its byte stream: a FrameIO delivers
// each decoded message of the stream to its sink and writes frames from any
// task without waiting for the peer. A stream socket does both on the
// process's shared event loops (frame_io_linux.cpp); any other transport
// connection gets a reader task of its own (frame_io.cpp).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/rpcutil/message.h"
#include "internal/rpcutil/peer_limits.h"
#include "internal/rpcutil/transport.h"

namespace ostra::rpcutil {

// FrameSink receives what one FrameIO reads, one call at a time.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // OnMessage is called for each message; it must not block (on a loop it
  // runs among every other connection's work).
  virtual void OnMessage(Message m) = 0;
  // OnEnd is called once, last, with the read error that ended the stream.
  virtual void OnEnd(const Error& err) = 0;
};

class FrameIO {
 public:
  virtual ~FrameIO() = default;
  // Start begins delivering to sink (held until OnEnd has run).
  virtual void Start(std::shared_ptr<FrameSink> sink) = 0;
  // Write sends one message. On a stream socket it never waits for the
  // peer to read: what the socket does not take at once is kept and sent as
  // the peer reads. Messages written from one task leave in order; after
  // the end they are dropped.
  virtual void Write(const Message& m) = 0;
  // Close ends the stream; OnEnd follows. Any task, any number of times.
  virtual void Close() = 0;
  // WriteAndRead writes m and then, when no other task reads the stream
  // and `alone` holds, reads and delivers the stream on the calling task
  // until done() holds, so that a caller's reply wakes the caller directly
  // instead of passing through another task. False when it only wrote
  // (someone else reads, the stream has ended, or this FrameIO cannot):
  // the caller then waits for its delivery as usual. done() and alone() are
  // called on the calling task, never with the stream's locks held.
  virtual bool WriteAndRead(const Message& m, const std::function<bool()>& alone,
                            const std::function<bool()>& done) {
    (void)alone;
    (void)done;
    Write(m);
    return false;
  }
  // ResumeReads asks for the stream's usual reader to take over at once
  // after a WriteAndRead (others wait for deliveries); without it the
  // usual reader resumes within a millisecond.
  virtual void ResumeReads() {}
};
using FrameIOPtr = std::shared_ptr<FrameIO>;

// FrameIOSource is implemented by transport connections that can be served
// on an event loop instead of through blocking Receive and Send.
class FrameIOSource {
 public:
  virtual ~FrameIOSource() = default;
  // MakeFrameIO takes the connection over (call once, instead of Receive/Send).
  virtual FrameIOPtr MakeFrameIO() = 0;
  // Slot returns the admission of the peer's uid on an accepted
  // connection, or null on a dialled one.
  virtual UidSlotPtr Slot() const = 0;
};

// NewThreadFrameIO serves any transport connection with a reader task and
// writes under a lock.
FrameIOPtr NewThreadFrameIO(MSGConnectionPtr conn);

// NewStreamFrameIO serves the connected non-blocking stream socket fd of
// `owner` on one of the shared event loops. Closing the owner must wake a
// reader (shutdown); the stream closes it when it ends and then lets it go.
FrameIOPtr NewStreamFrameIO(int fd, MSGConnectionPtr owner);

// FrameStallTimeout is how long a peer may take to finish a frame it has
// begun, counted from the frame's first byte (SetFrameStallTimeout).
std::chrono::milliseconds FrameStallTimeout();

}  // namespace ostra::rpcutil

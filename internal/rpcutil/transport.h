// The message transport under the RPC layer: endpoints, connections that
// send and receive whole messages, listeners, and the system that dials and
// listens. On Linux an endpoint is a Unix stream socket in the runtime
// directory (transport_linux.cpp).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/rpcutil/message.h"

namespace ostra::rpcutil {

// EndpointName names a place to listen on or dial.
class EndpointName {
 public:
  virtual ~EndpointName() = default;
  // DisplayName returns a text for logs.
  virtual std::string DisplayName() const = 0;
};
using EndpointNamePtr = std::shared_ptr<const EndpointName>;

// EndpointNameUnix is a Unix stream socket at the path Name.
class EndpointNameUnix final : public EndpointName {
 public:
  explicit EndpointNameUnix(std::string name) : Name(std::move(name)) {}
  std::string DisplayName() const override { return Name; }
  std::string Name;
};

// MSGConnection carries whole messages. Send is used by one task at a time,
// Receive by one task at a time; the two may run together. Close may be
// called from any task, any number of times.
class MSGConnection {
 public:
  virtual ~MSGConnection() = default;
  // Close ends the connection (a blocked Receive or Send returns); idempotent.
  virtual Error Close() = 0;
  // Receive returns the next message; nullopt for a frame without a map.
  virtual Result<std::optional<Message>> Receive() = 0;
  // Send writes one framed message.
  virtual Error Send(const Message& m) = 0;
  // SessionId returns the peer's session ("uid:<n>") on accepted
  // connections and "" on dialled ones.
  virtual std::string SessionId() const = 0;
};
using MSGConnectionPtr = std::shared_ptr<MSGConnection>;

// MSGListener hands out accepted connections whose peers passed the checks.
class MSGListener {
 public:
  virtual ~MSGListener() = default;
  // Accept waits for the next acceptable client.
  virtual Result<MSGConnectionPtr> Accept() = 0;
  // Close stops listening; a blocked Accept returns an error. Idempotent.
  virtual Error Close() = 0;
};
using MSGListenerPtr = std::shared_ptr<MSGListener>;

class MSGSystem {
 public:
  virtual ~MSGSystem() = default;
  virtual Result<MSGConnectionPtr> Dial(const EndpointNamePtr& endpoint) = 0;
  virtual Result<MSGListenerPtr> Listen(const EndpointNamePtr& endpoint) = 0;
};
using MSGSystemPtr = std::shared_ptr<MSGSystem>;

// NewMSGSystem returns the platform's transport.
MSGSystemPtr NewMSGSystem();

// SetFrameStallTimeout sets how long a peer may take to finish a frame it
// has begun, counted from the frame's first byte (default 10 s); a peer that
// takes longer, however it spreads the bytes, loses its connection.
// An idle connection between frames has no time limit.
void SetFrameStallTimeout(std::chrono::milliseconds timeout);

// ErrListenerClosed is the cause of Accept's error after Close.
extern const Error ErrListenerClosed;

}  // namespace ostra::rpcutil

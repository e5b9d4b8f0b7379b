// Symmetric request/reply RPC over a message transport: either end of a
// connection calls methods that the other end serves, with any number of
// calls outstanding; replies are matched to requests by a random id.
//
//   auto conn = rpcutil::DefaultRPCSystem().Dial(sys.TUNEndpoint(), handlers);
//   auto reply = (*conn)->Call("OLTUN.Method", {{"key", "value"}});
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/rpcutil/message.h"
#include "internal/rpcutil/transport.h"

namespace ostra::rpcutil {

// ErrConnectionTerminated is the failure of every call on an ended connection.
extern const Error ErrConnectionTerminated;

// Concurrent handler tasks per connection. Further requests wait in memory
// for one of them; on an accepted connection they count against the peer
// uid's requests in flight (peer_limits.h), beyond which they are refused.
inline constexpr int kMaxHandlerTasks = 64;
// How long requests wait for busy handler tasks that finish nothing before
// more tasks are started for them.
inline constexpr std::chrono::microseconds kWorkerStallGrace{1000};

class RPCConnection {
 public:
  virtual ~RPCConnection() = default;
  // Call runs `method` on the other end and waits for its reply (no time
  // limit); a handler's error comes back with the same text. Any task may call.
  virtual Result<Message> Call(const std::string& method, const Message& params) = 0;
  // Close ends the connection: waiting and later calls fail. Idempotent.
  virtual void Close() = 0;
  // ConnID returns "rpc_conn:<n>", n counting connections made by this process.
  virtual std::string ConnID() const = 0;
  // SessionId returns the transport's session id of the peer ("" when dialled).
  virtual std::string SessionId() const = 0;
  virtual std::string String() const = 0;
  // Wait blocks until the connection has ended.
  virtual void Wait() = 0;
};
using RPCConnectionPtr = std::shared_ptr<RPCConnection>;

class RPCListener {
 public:
  virtual ~RPCListener() = default;
  // Accept waits for the next client connection (served with the listener's handlers).
  virtual Result<RPCConnectionPtr> Accept() = 0;
  // Close stops listening; accepted connections go on.
  virtual Error Close() = 0;
};
using RPCListenerPtr = std::shared_ptr<RPCListener>;

class RPCSystem {
 public:
  virtual ~RPCSystem() = default;
  // AdhocEndpoint is where short-lived command-line invocations call the service.
  virtual EndpointNamePtr AdhocEndpoint() = 0;
  virtual Result<RPCConnectionPtr> Dial(const EndpointNamePtr& endpoint, HandlerMap handlers) = 0;
  virtual Result<RPCListenerPtr> Listen(const EndpointNamePtr& endpoint, HandlerMap handlers) = 0;
  // TUNEndpoint is where each TCP proxy keeps its connection to the service.
  virtual EndpointNamePtr TUNEndpoint() = 0;
};

// DefaultRPCSystem is the process-wide entry point; endpoint paths follow the
// runtime directory in effect when they are asked for.
RPCSystem& DefaultRPCSystem();

// WrapConnection starts the RPC tasks on a transport connection (what Dial
// and Accept do); exposed for tests and tools with their own transport.
RPCConnectionPtr WrapConnection(MSGConnectionPtr conn, HandlerMap handlers);

// NewRequestID returns 32 random bytes in URL-safe base64 without padding.
std::string NewRequestID();

}  // namespace ostra::rpcutil

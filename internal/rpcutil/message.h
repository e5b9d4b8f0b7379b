// The RPC message: a map from string to string that carries a method's
// parameters or its reply, with the envelope keys next to the method's own.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>

#include "internal/base/error.h"

namespace ostra::rpcutil {

using Message = std::unordered_map<std::string, std::string>;

// Envelope keys.
inline constexpr const char* kMethod = "Method";            // request: method to run on the other end
inline constexpr const char* kRequestID = "RequestID";      // request: fresh random id set when sent
inline constexpr const char* kReplyTo = "ReplyTo";          // reply: the RequestID being answered
inline constexpr const char* kSessionID = "SessionID";      // request as handed to a handler: the peer's session
inline constexpr const char* kErrorString = "ErrorString";  // reply: the handler's error text

// Handler serves one method: a reply message or an error.
using Handler = std::function<Result<Message>(const Message& request)>;
// HandlerMap maps method names to handlers; fixed when a connection is made.
using HandlerMap = std::unordered_map<std::string, Handler>;

}  // namespace ostra::rpcutil

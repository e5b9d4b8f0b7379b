// The RPC methods that the TCP proxy serves to the TUN service.
#pragma once

#include <memory>

#include "internal/rpcutil/message.h"

namespace ostra::tcpproxy {

class tcpCoordinator;

// MakeHandlerMap binds the eight "TCPProxy." methods to the coordinator;
// `epoch` names the TUN-service connection the handlers serve.
rpcutil::HandlerMap MakeHandlerMap(std::shared_ptr<tcpCoordinator> coordinator, uint64_t epoch);

}  // namespace ostra::tcpproxy

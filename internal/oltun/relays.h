// The methods the TUN service serves. On the tunnel endpoint, where each
// user's TCP proxy keeps its connection: "OLTUN.TCPProxyActivated" and
// "OLTUN.TCPProxyDeactivated". On the ad hoc endpoint, where command-line
// invocations call: "TCPProxy.TempAllowInsecure", "TCPProxy.SetTargetBroker",
// "TCPProxy.GetTargetBroker" and "TCPProxy.ClearTargetBroker", each relayed to
// the TCP proxy of the caller's own session (the session the RPC layer
// vouches for, never one the caller names), so that no user can reach
// another user's proxy.
#pragma once

#include <functional>
#include <memory>

#include "internal/oltun/dispatcher.h"
#include "internal/rpcutil/message.h"

namespace ostra::oltun {

// TunnelHandlers serve the tunnel endpoint; `post` hands the session message
// to the dispatcher.
rpcutil::HandlerMap TunnelHandlers(std::function<void(bool activated, std::string session)> post);

// AdhocHandlers serve the ad hoc endpoint from the table of proxies.
rpcutil::HandlerMap AdhocHandlers(std::shared_ptr<ProxyTable> proxies);

}  // namespace ostra::oltun

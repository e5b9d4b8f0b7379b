// The process-wide RPC entry point: the transport and the two endpoints.
#include "internal/config/paths.h"
#include "internal/logutil/logger.h"
#include "internal/rpcutil/rpc.h"

namespace ostra::rpcutil {

// Defined in another source file; Listen hands it the message-level listener together with the
// handler map.
RPCListenerPtr NewRPCListener(MSGListenerPtr l, HandlerMap handlers);  // rpc_connection.cpp

namespace {

// Each Dial and Listen goes through one message-level system and then wraps its result, so the
// handler map is what answers requests arriving on that connection or listener.
class rpcSystem final : public RPCSystem {
 public:
  EndpointNamePtr AdhocEndpoint() override { return std::make_shared<EndpointNameUnix>(config::AdhocEndpointPath()); }
  EndpointNamePtr TUNEndpoint() override { return std::make_shared<EndpointNameUnix>(config::TunEndpointPath()); }

  Result<RPCConnectionPtr> Dial(const EndpointNamePtr& endpoint, HandlerMap handlers) override {
    auto c = msg_->Dial(endpoint);
    // A dial failure is returned unchanged and not logged, unlike a listen failure below.
    if (!c.ok()) return c.error();
    return WrapConnection(std::move(c.value()), std::move(handlers));
  }

  Result<RPCListenerPtr> Listen(const EndpointNamePtr& endpoint, HandlerMap handlers) override {
    auto l = msg_->Listen(endpoint);
    if (!l.ok()) {
      logutil::StdLogger()->Printf("Got error on Listen(): %v", l.error());
      return l.error();
    }
    return NewRPCListener(std::move(l.value()), std::move(handlers));
  }

 private:
  // Created together with the object and shared by every Dial and Listen it makes.
  MSGSystemPtr msg_ = NewMSGSystem();
};

}  // namespace

// The object is built on the first call; C++ runs this static initialization once, even when first
// calls come from several threads.
RPCSystem& DefaultRPCSystem() {
  static rpcSystem* sys = new rpcSystem();  // lives as long as the process; never destroyed
  return *sys;
}

}  // namespace ostra::rpcutil

// The "TCPProxy." RPC methods: each converts its request, asks the
// coordinator, and converts the answer back. Malformed parameters are
// refused with the conversion's error and change nothing.
#include "internal/tcpproxy/rpc_handlers.h"

#include "internal/base/format.h"
#include "internal/oltun/conn.h"
#include "internal/tcpproxy/coordinator.h"
#include "internal/tcpproxy/tcpproxy.h"

namespace ostra::tcpproxy {

namespace {
using rpcutil::Message;
using Weak = std::weak_ptr<tcpCoordinator>;

// serve runs fn with the coordinator, or fails once it is gone.
template <class Fn>
Result<Message> serve(const Weak& weak, Fn fn) {
  auto co = weak.lock();
  if (!co) return ErrProxyClosed;
  return fn(*co);
}
}  // namespace

rpcutil::HandlerMap MakeHandlerMap(std::shared_ptr<tcpCoordinator> coordinator, uint64_t epoch) {
  Weak weak = coordinator;
  rpcutil::HandlerMap h;
  h["TCPProxy.GetTranslation"] = [weak, epoch](const Message& req) -> Result<Message> {
    return serve(weak, [&](tcpCoordinator& co) -> Result<Message> {
      auto tuple = oltun::MessageToConn(req);
      if (!tuple.ok()) return tuple.error();
      auto answer = co.GetTranslation(*tuple, epoch);
      // The reply carries an all-zero tuple on failure, next to the error.
      if (!answer.ok()) return answer.error();
      return oltun::ConnToMessage(*answer);
    });
  };
  h["TCPProxy.ReleaseClientAddress"] = [weak](const Message& req) -> Result<Message> {
    return serve(weak, [&](tcpCoordinator& co) -> Result<Message> {
      auto tuple = oltun::MessageToConn(req);
      if (!tuple.ok()) return tuple.error();
      co.ReleaseClientAddress(tuple->SrcIP, tuple->SrcPort);
      return Message{};
    });
  };
  h["TCPProxy.AbortAuthentication"] = [weak](const Message& req) -> Result<Message> {
    return serve(weak, [&](tcpCoordinator& co) -> Result<Message> {
      auto tuple = oltun::MessageToConn(req);
      if (!tuple.ok()) return tuple.error();
      co.AbortAuthentication(*tuple);
      return Message{};
    });
  };
  h["TCPProxy.TempAllowInsecure"] = [weak](const Message& req) -> Result<Message> {
    return serve(weak, [&](tcpCoordinator& co) -> Result<Message> {
      int64_t seconds = 0;
      auto it = req.find("Seconds");
      if (it != req.end()) {
        auto parsed = oltun::ParseDecimal(it->second);
        if (parsed.ok()) seconds = *parsed;
      }
      if (Error err = TempAllowInsecure(std::chrono::seconds(seconds), co.logger(), co.clock())) return err;
      return Message{};
    });
  };
  h["TCPProxy.SetTargetBroker"] = [weak](const Message& req) -> Result<Message> {
    return serve(weak, [&](tcpCoordinator& co) -> Result<Message> {
      auto it = req.find("TargetBroker");
      if (it == req.end()) {
        return Errorf("error registering target broker for tcp proxy [%v]: target broker not in message", "TCPProxy");
      }
      auto parsed = broker::ParseURL(it->second);
      if (!parsed.ok()) return parsed.error();
      // Answered once the change is stored, so that a failed write is reported.
      if (Error err = co.SetTargetBroker(parsed->type, parsed->url)) return err;
      return Message{};
    });
  };
  h["TCPProxy.GetTargetBroker"] = [weak](const Message&) -> Result<Message> {
    return serve(weak, [&](tcpCoordinator& co) -> Result<Message> {
      return Message{{"TargetBroker", co.GetTargetBroker()}};
    });
  };
  h["TCPProxy.ClearTargetBroker"] = [weak](const Message&) -> Result<Message> {
    return serve(weak, [&](tcpCoordinator& co) -> Result<Message> {
      if (Error err = co.ClearTargetBroker()) return err;
      return Message{};
    });
  };
  h["TCPProxy.Shutdown"] = [weak](const Message&) -> Result<Message> {
    return serve(weak, [&](tcpCoordinator& co) -> Result<Message> {
      if (Error err = co.Shutdown()) return err;
      return Message{};
    });
  };
  return h;
}

}  // namespace ostra::tcpproxy

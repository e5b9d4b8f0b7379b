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

// insecureDuration reads "Seconds": a missing key or text that is not a
// decimal number counts as 0. The count is checked against the limit before
// it becomes a duration, so that one too large for nanoseconds is refused
// instead of wrapping round to an allowed value.
Result<std::chrono::nanoseconds> insecureDuration(const Message& req) {
  auto it = req.find("Seconds");
  if (it == req.end()) return std::chrono::nanoseconds(0);
  auto parsed = oltun::ParseDecimal(it->second);
  if (!parsed.ok()) {
    // Digits beyond any integer: a huge count unless it is negative.
    std::string_view digits = it->second;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '+' || negative)) digits.remove_prefix(1);
    const bool number = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (number && !negative) return ErrInsecureTooLong;
    return std::chrono::nanoseconds(0);
  }
  if (*parsed > 300) return ErrInsecureTooLong;
  if (*parsed <= 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(std::chrono::seconds(*parsed));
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
      auto duration = insecureDuration(req);
      if (!duration.ok()) return duration.error();
      // Logged as the front's operation, with the front's prefix.
      if (Error err = TempAllowInsecure(*duration, co.frontLogger(), co.clock())) return err;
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
      Message reply{{"TargetBroker", co.GetTargetBroker()}};
      if (uint16_t port = co.ConfigPagePort()) reply[std::string(kConfigPagePortKey)] = std::to_string(port);
      return reply;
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
      // The front's Close (with its log line); the coordinator directly
      // only when the front is already gone.
      auto front = co.frontHandle();
      if (Error err = front ? front->Close() : co.Shutdown()) return err;
      return Message{};
    });
  };
  return h;
}

}  // namespace ostra::tcpproxy

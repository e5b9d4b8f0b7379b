// The tunnel endpoint's methods and the ad hoc relays (see relays.h).
#include "internal/oltun/relays.h"

#include "internal/base/format.h"

namespace ostra::oltun {
namespace {

using rpcutil::Message;

// sessionOf gives the session id that the RPC layer put under kSessionID, or an empty string when
// the message has none; the tunnel handlers post that empty string without checking it.
std::string sessionOf(const Message& m) {
  auto it = m.find(rpcutil::kSessionID);
  return it == m.end() ? "" : it->second;
}

// proxyFor finds the caller's own TCP proxy.
Result<rpcutil::RPCConnectionPtr> proxyFor(const ProxyTable& proxies, const Message& m) {
  // Unlike sessionOf, a missing session id is an error here, so a message without one fails before
  // any proxy is looked up.
  auto it = m.find(rpcutil::kSessionID);
  if (it == m.end()) return NewError("session ID not in message payload");
  auto proxy = proxies.Get(it->second);
  // A session with no registered proxy (Get returns empty) fails, and the error names the session
  // id.
  if (!proxy) return Errorf("unable to find valid tcp proxy for session id: %s", it->second);
  return proxy;
}

}  // namespace

rpcutil::HandlerMap TunnelHandlers(std::function<void(bool, std::string)> post) {
  rpcutil::HandlerMap h;
  // Both tunnel handlers only report to the dispatcher, with true on activation and false on
  // deactivation. They answer with an empty message even when the session id is missing.
  h["OLTUN.TCPProxyActivated"] = [post](const Message& m) -> Result<Message> {
    post(true, sessionOf(m));
    return Message{};
  };
  h["OLTUN.TCPProxyDeactivated"] = [post](const Message& m) -> Result<Message> {
    post(false, sessionOf(m));
    return Message{};
  };
  return h;
}

// Each handler holds the shared table for as long as the map lives. It finds the caller's proxy
// first, then checks its own argument, then relays a new message with only that argument, so no
// other field of the caller's message reaches the proxy.
rpcutil::HandlerMap AdhocHandlers(std::shared_ptr<ProxyTable> proxies) {
  rpcutil::HandlerMap h;
  h["TCPProxy.TempAllowInsecure"] = [proxies](const Message& m) -> Result<Message> {
    auto proxy = proxyFor(*proxies, m);
    if (!proxy.ok()) return proxy.error();
    auto seconds = m.find("Seconds");
    if (seconds == m.end()) {
      return Errorf("error temporarily allowing insecure seconds for tcp proxy [%v]: seconds not in message",
                    (*proxy)->String());
    }
    // The value of "Seconds" is forwarded as it came and is not checked here.
    auto r = (*proxy)->Call("TCPProxy.TempAllowInsecure", Message{{"Seconds", seconds->second}});
    if (!r.ok()) {
      return Errorf("error temporarily allowing insecure connections for tcp proxy [%v]: %w", (*proxy)->String(),
                    r.error());
    }
    return Message{};
  };
  h["TCPProxy.SetTargetBroker"] = [proxies](const Message& m) -> Result<Message> {
    auto proxy = proxyFor(*proxies, m);
    if (!proxy.ok()) return proxy.error();
    auto broker = m.find("TargetBroker");
    if (broker == m.end()) {
      return Errorf("error registering target broker for tcp proxy [%v]: target broker not in message",
                    (*proxy)->String());
    }
    auto r = (*proxy)->Call("TCPProxy.SetTargetBroker", Message{{"TargetBroker", broker->second}});
    if (!r.ok()) return Errorf("error registering target broker [%s]: %w", broker->second, r.error());
    return Message{};
  };
  h["TCPProxy.GetTargetBroker"] = [proxies](const Message& m) -> Result<Message> {
    auto proxy = proxyFor(*proxies, m);
    if (!proxy.ok()) return proxy.error();
    auto r = (*proxy)->Call("TCPProxy.GetTargetBroker", Message{});
    if (!r.ok()) return Errorf("error getting target broker for tcp proxy [%v]: %w", (*proxy)->String(), r.error());
    // This handler returns the proxy's reply unchanged, while the other three answer with an empty
    // message.
    return *r;
  };
  h["TCPProxy.ClearTargetBroker"] = [proxies](const Message& m) -> Result<Message> {
    auto proxy = proxyFor(*proxies, m);
    if (!proxy.ok()) return proxy.error();
    auto r = (*proxy)->Call("TCPProxy.ClearTargetBroker", Message{});
    if (!r.ok()) return Errorf("error clearing target broker: %w", r.error());
    return Message{};
  };
  return h;
}

}  // namespace ostra::oltun

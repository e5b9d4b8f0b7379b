// Proxied connections: the listener task, a connection's way from the
// accept through the relay lookup and the relay session to its end, the
// abort of a login the client program gave up on, and the connection to
// the TUN service with its re-dial rule.
#include <arpa/inet.h>

#include "internal/base/format.h"
#include "internal/tcpproxy/coordinator.h"
#include "internal/tcpproxy/proxy_stores.h"
#include "internal/tcpproxy/rpc_handlers.h"

namespace ostra::tcpproxy {

Result<std::shared_ptr<websockets::websocketsProxy>> websocketsNewProxy(const std::string& relay,
                                                                       const std::string& browser,
                                                                       const std::string& origin,
                                                                       logutil::LoggerPtr logger) {
  // The proxy sets up a tunnel for every proxied connection: their dials take
  // relay connections opened ahead of time.
  websockets::ProxyOptions options;
  options.tunnel.spare_connections = true;
  auto proxy = websockets::Proxy::NewProxy(relay, browser, origin, std::move(logger), std::move(options));
  if (!proxy.ok()) return proxy.error();
  return std::shared_ptr<websockets::websocketsProxy>(*proxy);
}

// ---- Listener ----

void tcpCoordinator::startListenerTask() {
  auto self = shared_from_this();
  if (!spawn([self] {
        auto ln = self->bindListener();
        if (!ln.ok()) {
          self->logErr(ln.error());
          return;
        }
        self->logErr(self->acceptConnections(*ln));
      })) {
    logger_->Printf("cannot start the listener task");
  }
}

Result<ListenerPtr> tcpCoordinator::bindListener() {
  for (;;) {
    auto ln = Listener::Listen(localIP_);
    if (ln.ok()) {
      logger_->Printf("Start(): successfully bound on %s", (*ln)->Addr());
      logger_->Printf("Listening on %s\n", (*ln)->Addr());
      if (!post(addListenerMessage{(*ln)->Port(), *ln})) return ErrProxyClosed;
      return *ln;
    }
    logger_->Printf("Start(): error on listen: %v", ln.error());
    if (!SleepFor(ctx_, *clock_, options_.listen_retry)) return ErrProxyClosed;
  }
}

Error tcpCoordinator::acceptConnections(const ListenerPtr& ln) {
  std::chrono::milliseconds delay{0};
  for (;;) {
    auto fd = ln->Accept();
    if (fd.ok()) {
      delay = std::chrono::milliseconds(0);
      if (!post(newConnectionMessage{OwnedFd(*fd)})) {
        ln->Close();
        return ErrProxyClosed;
      }
      continue;
    }
    int err = AcceptErrno(fd.error());
    if (!ln->Closed() && TemporaryAcceptError(err)) {
      delay = NextAcceptDelay(delay);
      logger_->Printf("accept error: %v; retrying in %v", fd.error(), Sprintf("%dms", delay.count()));
      if (SleepFor(ctx_, *clock_, delay)) continue;
    }
    ln->Close();
    post(closedListenerMessage{ln});
    return fd.error();
  }
}

// ---- One connection ----

Error tcpCoordinator::handleNewConnection(OwnedFd fd) {
  auto tuple = oltun::MakeConnFromConn(fd.get());
  if (!tuple.ok()) return tuple.error();  // fd closes on the way out
  auto it = conns.find(*tuple);
  if (it == conns.end() || it->second->accepted()) {
    return Errorf("unknown connection received: %v", tuple->String());
  }
  ConnPtr conn = it->second;
  conn->attach(fd.release());
  logger_->Printf("found new connection in map, %v", conn->clientToVirtualRemote.String());
  auto self = shared_from_this();
  broker::ClientPtr client = brokerClient;
  Context ctx = Context::WithCancel(lookups_ctx_);
  if (!spawn([self, conn, client, ctx] { self->lookupTask(conn, client, ctx); })) {
    conn->Close();
    websockets.erase(it->first);
    conns.erase(it);
    return NewError("cannot start the relay lookup");
  }
  return {};
}

void tcpCoordinator::lookupTask(ConnPtr conn, broker::ClientPtr client, Context ctx) {
  std::vector<brokerapiclient::Token> tokens;
  if (client->BrokerType() == broker::kRemoteBroker) {
    // One freshly signed token per stored broker key, made here rather than
    // in the loop: signing and the store's lock take time.
    auto bundle = makeTokenBundle(options_.storage_dir, logger_);
    if (!bundle.ok()) {
      Error err = Errorf("error getting JWT bundle %v\n closed connection", bundle.error());
      conn->logger->Printf("%v", err);
      conn->Close();
      post(closedConnectionMessage{conn, err});
      return;
    }
    tokens = std::move(*bundle);
  }
  const oltun::Conn& c = conn->clientToVirtualRemote;
  LookupTuple lookup{oltun::IPv4Text(c.SrcIP), c.SrcPort, oltun::IPv4Text(c.DstIP), c.DstPort};
  auto relay = getRelayFromIPPortF(ctx, lookup, client, tokens, conn->logger, options_.lookup);
  ctx.Cancel();
  if (!post(getRelayResponse{conn, relay.ok() ? *relay : std::string(), relay.ok() ? Error() : relay.error()})) {
    conn->Close();
  }
}

void tcpCoordinator::handleGetRelayResponse(ConnPtr conn, std::string relayName, Error err) {
  conn->logger->Printf("Got reply with relay. Relay = %s, err = %v\n", relayName, err);
  if (!err) {
    const oltun::Conn& c = conn->clientToVirtualRemote;
    err = handleConn(Sprintf("%s:%d", oltun::IPv4Text(c.DstIP), c.DstPort), relayName, conn);
    if (!err) return;  // the tunnel runs; its end closes the connection
    conn->logger->Printf("connection ended: %v", err);
  } else if (lookups_ctx_.Cancelled() && Is(err, ErrCanceled)) {
    // Ended by the shutdown, not a failure of the relay lookup: nothing to
    // tell the health agent.
    conn->logger->Printf("relay lookup cancelled by the shutdown");
  } else {
    ReportLookupFailure(err, conn->logger);
  }
  conn->Close();
  post(closedConnectionMessage{conn, err});
}

Error tcpCoordinator::handleConn(const std::string& destination, const std::string& relayName, const ConnPtr& conn) {
  auto origin = conn->LocalHost();
  if (!origin.ok()) return origin.error();
  SessionFactory factory = options_.new_session ? options_.new_session : websocketsNewProxy;
  auto session = factory(relayName, options_.browser_command, *origin, conn->logger);
  if (!session.ok()) return session.error();
  post(setWebsocketProxyMessage{conn->virtualClientToOL, *session});
  if (conn->closed()) return NewError("connection closed before the relay session started");
  (*session)->SetPingInterval(std::chrono::seconds(options_.keepalive_seconds));
  if (Error err = (*session)->Dial(destination, websockets::kConnTypeTCP)) return err;
  // The tunnel runs on the event loop: no thread of the proxy waits for it.
  // Its end is handed to a task of its own, as the coordinator's queue may
  // make a sender wait and the loop must not.
  auto self = shared_from_this();
  (*session)->TunnelAsync(conn, [self, conn](Error err) {
    if (err) conn->logger->Printf("tunnel ended: %v", err);
    if (!self->spawn([self, conn] {
          conn->Close();
          self->post(closedConnectionMessage{conn, Error()});
        })) {
      conn->Close();
    }
  });
  return {};
}

Error tcpCoordinator::abortAuthentication(const oltun::Conn& tuple) {
  logger_->Printf("Trying to abort %v", tuple.String());
  auto it = websockets.find(tuple);
  if (it == websockets.end()) {
    logger_->Printf("Didn't find connection in co.websockets");
    return {};
  }
  (void)it->second->AbortAuth();
  return {};
}

// ---- The TUN service ----

void tcpCoordinator::connectToOLTUN() {
  if (!options_.rpc_system) return;
  auto self = shared_from_this();
  const uint64_t epoch = ++epochs_;
  // The dial runs in the watcher task, not in the loop: it may take seconds.
  spawn([self, epoch] {
    const TimePoint start = self->clock_->Now();
    rpcutil::RPCSystem& system = *self->options_.rpc_system;
    auto conn = system.Dial(system.TUNEndpoint(), MakeHandlerMap(self, epoch));
    if (!conn.ok()) {
      logutil::StdLogger()->Printf("Got error on Dial to TUNEndpoint: %v", conn.error());
    } else {
      if (!self->post(oltunRPCConnectionEstablished{*conn, epoch})) {
        (*conn)->Close();
        return;
      }
      (*conn)->Wait();
      self->post(oltunRPCConnectionClosed{epoch});
    }
    const Duration passed = self->clock_->Now() - start;
    if (passed < self->options_.redial_interval &&
        !SleepFor(self->ctx_, *self->clock_, self->options_.redial_interval - passed)) {
      return;
    }
    self->post(oltunRPCConnectionLost{});
  });
}

}  // namespace ostra::tcpproxy

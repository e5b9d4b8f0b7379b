// The coordinator's loop, its message handling, the shutdown sequence, and
// the posting and waiting helpers that every other task uses.
#include "internal/tcpproxy/coordinator.h"

#include <arpa/inet.h>

#include <cstring>

#include "internal/base/format.h"
#include "internal/base/task.h"
#include "internal/tcpproxy/proxy_stores.h"

namespace ostra::tcpproxy {

// post fails with this once the loop's channel is closed. logErr treats it as expected and does
// not log it.
const Error ErrProxyClosed = NewError("proxy closed");
const Error ErrNoListenerYet = NewError("coordinator hasn't added a listener yet");
const Error ErrNotLocalIP = NewError("client source IP is not the local IP");
const Error ErrNoClientPorts = NewError("No available client ports");
const Error ErrPortOccupied = NewError("PortNum is occupied");
const Error ErrChannelReadTimedOut = NewError("channel read timed out");
const Error ErrTranslationTimedOut = NewError("translation request timed out");

namespace {
// Text that is not a dotted IPv4 address leaves the result zero-filled, with no error reported.
oltun::IPv4 parseIPv4(const std::string& text) {
  oltun::IPv4 out{};
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) == 1) std::memcpy(out.data(), &a, 4);
  return out;
}

// waitFor waits for a value on ch, giving up when the loop has ended
// (after one last look, since the loop may have answered just before) or,
// with a limit, when the time is up.
template <class T>
std::optional<T> waitFor(Chan<T>& ch, Chan<Unit>* done, Clock& clock, std::optional<Duration> limit,
                         bool* timed_out = nullptr) {
  std::optional<T> value;
  std::optional<Unit> ended;
  std::optional<TimePoint> fired;
  // The timer exists only when a limit is given, so Select index 2 is possible only then.
  ChanPtr<TimePoint> timer = limit ? clock.After(*limit) : nullptr;
  Selected s = timer ? Select({OnRecv(&ch, &value), OnRecv(done, &ended), OnRecv(timer, &fired)})
                     : Select({OnRecv(&ch, &value), OnRecv(done, &ended)});
  // Index 1 (done_ closed) or 2 (time up) falls through to one TryRecv, which catches a reply sent
  // just before.
  if (s.index == 0) return value;
  // timed_out lets a caller tell a timeout apart from the loop's end, since both return an empty
  // value.
  if (s.index == 2 && timed_out) *timed_out = true;
  return ch.TryRecv();
}
}  // namespace

// lookups_ctx_ is a child of ctx_. The shutdown can cancel lookups alone while the grace timer,
// which sleeps on ctx_, keeps running. Cancelling ctx_ ends both.
tcpCoordinator::tcpCoordinator(std::string localIP, std::string virtualClientIP, uint16_t portLo, uint16_t portHi,
                               std::string logDir, logutil::LoggerPtr logger, CoordinatorOptions options)
    : localIP_(std::move(localIP)),
      virtualClientIP_(std::move(virtualClientIP)),
      virtualClientPortLo_(portLo),
      virtualClientPortHi_(portHi),
      logDir_(std::move(logDir)),
      logger_(std::move(logger)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &RealClock()),
      ctx_(Context::WithCancel(Context::Background())),
      lookups_ctx_(Context::WithCancel(ctx_)) {
  localIPBytes_ = parseIPv4(localIP_);
  virtualClientIPBytes_ = parseIPv4(virtualClientIP_);
  // Lookups use the coordinator's clock unless one was given, so a test clock drives their
  // timeouts too.
  if (!options_.lookup.clock) options_.lookup.clock = clock_;
  // brokerClient starts as the null client, so URL() and BrokerType() always have an object to
  // call.
  brokerClient = broker::NewNullBrokerClient();
}

tcpCoordinator::~tcpCoordinator() {
  ctx_.Cancel();
  // The loop's thread holds a reference until coordinate() returns, so it may
  // be the one dropping the last: it has finished with the object by then and
  // can only be let go, never joined from itself.
  if (loop_.joinable()) {
    if (loop_.get_id() == std::this_thread::get_id()) {
      loop_.detach();
    } else {
      loop_.join();
    }
  }
  // The store worker is stopped after the loop, which queues its work, has ended or been let go.
  stores_.Stop();
}

Error tcpCoordinator::Start() {
  // exchange makes Start run once. A later call returns an empty error without a second listener
  // or loop.
  if (started_.exchange(true)) return {};
  startListenerTask();
  auto self = shared_from_this();
  // The thread holds self, so the coordinator lives as long as coordinate() runs.
  loop_ = std::thread([self] { self->coordinate(); });
  return {};
}

// Closing done_ wakes every waitFor in the front operations.
void tcpCoordinator::closeDoneChan() { done_->Close(); }

void tcpCoordinator::JoinLoop() {
  // join_mu_ lets only one caller join. On the loop's own thread this returns without joining.
  std::lock_guard<std::mutex> lock(join_mu_);
  if (!loop_.joinable() || loop_.get_id() == std::this_thread::get_id()) return;
  loop_.join();
  stores_.Stop();
}

bool tcpCoordinator::spawn(std::function<void()> fn) {
  // The count goes up before Go and back down if Go fails, so GetTables never misses a task that
  // has already started.
  tasks_.fetch_add(1);
  auto self = shared_from_this();
  if (Error err = Go([self, fn = std::move(fn)] {
        fn();
        self->tasks_.fetch_sub(1);
      })) {
    tasks_.fetch_sub(1);
    logger_->Printf("%v", err);
    return false;
  }
  return true;
}

void tcpCoordinator::logErr(const Error& err) {
  if (!err || Is(err, ErrProxyClosed)) return;
  logger_->Printf("ERROR: %v", err);
}

// post returns false once finish has closed the channel. Senders use that to give up.
bool tcpCoordinator::post(CoordinatorMessage msg) { return coordinatorChan_->Send(std::move(msg)); }

// ---- The loop ----

void tcpCoordinator::coordinate() {
  logger_->Printf("Coordinator starting");
  connectToOLTUN();
  for (;;) {
    CoordinatorMessage msg;
    // Messages the loop queued for itself are handled before new ones. The loop never sends on its
    // own channel, since a send may wait.
    if (!self_.empty()) {
      msg = std::move(self_.front());
      self_.pop_front();
    } else {
      auto got = coordinatorChan_->Recv();
      // An empty Recv means the channel is closed and drained, which ends the loop.
      if (!got) break;
      msg = std::move(*got);
    }
    // The exit test runs only after the messages handle marks: a closed listener, a closed
    // connection, a shutdown request, or the grace expiry.
    if (handle(msg) && exitTestPasses()) break;
  }
  finish();
}

bool tcpCoordinator::exitTestPasses() {
  // Before a shutdown this never passes, and after the grace expiry it passes at once. Otherwise
  // it drops entries that were translated but never accepted, freeing their ports, and exits when
  // no listener or connection is left.
  if (!shuttingDown) return false;
  if (graceExpired) return true;
  for (auto it = conns.begin(); it != conns.end();) {
    if (!it->second->accepted()) {
      clientPorts.erase(it->first.SrcPort);
      it = conns.erase(it);
    } else {
      ++it;
    }
  }
  return listeners.empty() && conns.empty();
}

void tcpCoordinator::finish() {
  // In finish the order is: RPC server, leftovers, done_ (waking waiters), shutdown replies, ctx_,
  // and then the drain of the channel.
  if (rpcServer) rpcServer->Close();
  rpcServer.reset();
  // What the grace period left behind is closed, not waited for.
  for (const ListenerPtr& ln : listeners) ln->Close();
  for (auto& [tuple, conn] : conns) conn->Close();
  for (auto& [tuple, session] : websockets) session->StopAuthentication();
  closeDoneChan();
  for (auto& reply : shutdownReplies) reply->TrySend(Error());
  shutdownReplies.clear();
  ctx_.Cancel();
  // Whatever is still queued is answered with "proxy closed" (or released).
  coordinatorChan_->Close();
  for (;;) {
    std::optional<CoordinatorMessage> left;
    // self_ is drained first, in the same order the loop used.
    if (!self_.empty()) {
      left = std::move(self_.front());
      self_.pop_front();
    } else {
      left = coordinatorChan_->TryRecv();
    }
    if (!left) break;
    std::visit(
        [](auto& m) {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, addListenerMessage>) {
            // Bound while the loop was ending: close it so that its accept
            // task ends instead of waiting for a connection for ever.
            m.ln->Close();
          } else if constexpr (std::is_same_v<T, addressTranslationRequest>) {
            m.responseChannel->ch->TrySend(addressTranslationResponse{oltun::Conn{}, ErrProxyClosed});
          } else if constexpr (std::is_same_v<T, getTargetBrokerMessage>) {
            // A pending broker read gets an empty URL, the same answer as a failed read.
            m.replyChan->TrySend(std::string());
          } else if constexpr (std::is_same_v<T, clearTargetBrokerMessage> ||
                               std::is_same_v<T, addBrokerPrivateKeyMessage> ||
                               std::is_same_v<T, getBrokerPrivateKeysMessage>) {
            m.errChan->TrySend(ErrProxyClosed);
          } else if constexpr (std::is_same_v<T, setTargetBrokerMessage>) {
            // errChan may be null on a set, so it is checked first.
            if (m.errChan) m.errChan->TrySend(ErrProxyClosed);
          } else if constexpr (std::is_same_v<T, shutdownRequest>) {
            m.errorChannel->TrySend(Error());
          } else if constexpr (std::is_same_v<T, setWebsocketProxyMessage>) {
            m.proxy->StopAuthentication();
          } else if constexpr (std::is_same_v<T, oltunRPCConnectionEstablished>) {
            m.rpcServer->Close();
          } else if constexpr (std::is_same_v<T, tablesRequest>) {
            m.replyChan->TrySend(Tables{});
          } else if constexpr (std::is_same_v<T, getRelayResponse>) {
            // No task will run this connection any more, so it is closed here.
            m.conn->Close();
          }
        },
        *left);
  }
  logger_->Printf("Coordinator finished");
}

// The return value tells the loop whether to run exitTestPasses after this message.
bool tcpCoordinator::handle(CoordinatorMessage& message) {
  bool exit_test = false;
  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, addListenerMessage>) {
          logger_->Printf("Got addListenerMessage");
          listeners.insert(m.ln);
          ostralinkPort = m.port;
          // A listener bound after the shutdown began is closed at once. Its accept task then
          // posts closedListenerMessage, which removes it again.
          if (shuttingDown) m.ln->Close();  // bound while the shutdown ran
        } else if constexpr (std::is_same_v<T, closedListenerMessage>) {
          logger_->Printf("Got closedListener message");
          listeners.erase(m.closedListener);
          logger_->Printf("shuttingDown = %v, len(co.listeners) = %d, len(co.conns) == %d", shuttingDown,
                          listeners.size(), conns.size());
          // The listener is bound again only outside a shutdown and only when none is left.
          // ostralinkPort reads 0 until the new bind is added.
          if (!shuttingDown && listeners.empty()) {
            // The listener died on its own: diverted connections need one.
            logger_->Printf("the listener closed outside a shutdown; binding it again");
            ostralinkPort = 0;
            startListenerTask();
          }
          exit_test = true;
        } else if constexpr (std::is_same_v<T, newConnectionMessage>) {
          logger_->Printf("Got new connection");
          if (shuttingDown) {
            auto tuple = oltun::MakeConnFromConn(m.newConnection.get());
            if (tuple.ok()) {
              logger_->Printf("Closing new connection. We're shutting down. %v -> %v",
                              Sprintf("%s:%d", oltun::IPv4Text(tuple->SrcIP), tuple->SrcPort),
                              Sprintf("%s:%d", oltun::IPv4Text(tuple->DstIP), tuple->DstPort));
            }
            // During a shutdown the accepted socket is dropped, and reset releases it.
            m.newConnection.reset();
          } else if (Error err = handleNewConnection(std::move(m.newConnection))) {
            logger_->Printf("%v", err);
          }
        } else if constexpr (std::is_same_v<T, closedConnectionMessage>) {
          // virtualClientToOL is the key of conns and websockets. The comparison below keeps a
          // newer wrapper that reuses the tuple.
          const oltun::Conn key = m.closedConnection->virtualClientToOL;
          auto it = conns.find(key);
          // Only this wrapper's entries: a later connection may reuse the tuple.
          if (it != conns.end() && it->second == m.closedConnection) {
            conns.erase(it);
            websockets.erase(key);
            auto port = clientPorts.find(key.SrcPort);
            // Only a port orphaned by a lost TUN connection is freed here. Other ports wait for
            // releaseClientAddressMessage.
            if (port != clientPorts.end() && port->second == kOrphanPort) clientPorts.erase(port);
          }
          exit_test = true;
        } else if constexpr (std::is_same_v<T, addressTranslationRequest>) {
          logger_->Printf("Got translation request");
          answerTranslation(m);
        } else if constexpr (std::is_same_v<T, releaseClientAddressMessage>) {
          logger_->Printf("Got releaseClientAddress message");
          releaseClientAddress(m.ip, m.port);
        } else if constexpr (std::is_same_v<T, abortAuthenticationMessage>) {
          logger_->Printf("Got an abortAuthentication message");
          (void)abortAuthentication(m.conn);
        } else if constexpr (std::is_same_v<T, setWebsocketProxyMessage>) {
          logger_->Printf("Got setWebsocketProxyMessage");
          auto it = conns.find(m.conn);
          if (shuttingDown || it == conns.end()) {
            // A login must not start once the proxy is closing or the
            // connection is gone.
            m.proxy->StopAuthentication();
          }
          // The session is recorded even when stopped, so abortAuthentication finds it and finish
          // stops it again.
          if (it != conns.end()) websockets[m.conn] = m.proxy;
        } else if constexpr (std::is_same_v<T, getRelayResponse>) {
          logger_->Printf("Got get-relay response");
          ConnPtr conn = m.conn;
          std::string relay = m.relayName;
          Error err = m.err;
          // handleConn dials, so it runs in a task. If the task cannot start, the close goes to
          // self_ because the loop must not wait on its own channel.
          if (!spawn([self = shared_from_this(), conn, relay, err] { self->handleGetRelayResponse(conn, relay, err); })) {
            conn->Close();
            postSelf(closedConnectionMessage{conn, NewError("cannot start the connection's task")});
          }
        } else if constexpr (std::is_same_v<T, setTargetBrokerMessage>) {
          logger_->Printf("Got setTargetBrokerMessage");
          setTargetBroker(m);
        } else if constexpr (std::is_same_v<T, storedTargetBrokerMessage>) {
          // A read queued before a later set or clear holds what that
          // change replaced: taking it would undo the change in memory only.
          if (m.version != brokerVersion) {
            logger_->Printf("ignoring a stored target broker read before the last change");
          } else if (brokerClient->URL() != m.brokerURL || brokerClient->BrokerType() != m.brokerType) {
            auto client = broker::New(m.brokerType, m.brokerURL);
            if (!client.ok()) {
              logger_->Printf("error making broker client: %v", client.error());
            } else {
              brokerClient = *client;
              logger_->Printf("using the stored target broker");
            }
          }
        } else if constexpr (std::is_same_v<T, getTargetBrokerMessage>) {
          logger_->Printf("Got getTargetBrokerMessage");
          auto self = shared_from_this();
          auto reply = m.replyChan;
          // The version is taken now, when the read is queued, because later changes must win over
          // what the read returns.
          const uint64_t version = brokerVersion;
          stores_.Run([self, reply, version] {
            auto stored = readTargetBroker(self->options_.storage_dir, self->logger_);
            if (!stored.ok()) {
              self->logger_->Printf("error reading target broker from disk: %v", stored.error());
              reply->TrySend(std::string());
              return;
            }
            // The caller gets its answer first, and the loop is told afterwards. A failed read
            // posts nothing.
            reply->TrySend((*stored)->URL());
            // The loop makes the stored broker current if it is not already,
            // without writing it back.
            self->post(storedTargetBrokerMessage{(*stored)->URL(), (*stored)->BrokerType(), version});
          });
        } else if constexpr (std::is_same_v<T, clearTargetBrokerMessage>) {
          logger_->Printf("Got clearTargetBrokerMessage");
          brokerClient = broker::NewNullBrokerClient();
          // The version is bumped so that pending stored reads are dropped. The cleared state is
          // then written by the store worker.
          ++brokerVersion;
          storeBrokerClient(brokerClient, "successfully cleared target broker", m.errChan);
        } else if constexpr (std::is_same_v<T, addBrokerPrivateKeyMessage>) {
          auto self = shared_from_this();
          auto entry = m.entry;
          auto reply = m.errChan;
          stores_.Run([self, entry, reply] {
            Error err = addBrokerPrivateKeyAndWrite(self->options_.storage_dir, entry, self->logger_);
            if (err) self->logger_->Printf("error adding the private key: %v", err);
            reply->TrySend(err);
          });
        } else if constexpr (std::is_same_v<T, getBrokerPrivateKeysMessage>) {
          auto self = shared_from_this();
          auto list = m.replyChan;
          auto errs = m.errChan;
          stores_.Run([self, list, errs] {
            auto keys = readBrokerPrivateKeys(self->options_.storage_dir, self->logger_);
            // Errors go first and the list second. Both channels hold one value, so neither send
            // blocks, whichever order the caller reads in.
            errs->TrySend(keys.ok() ? Error() : keys.error());
            list->TrySend(keys.ok() ? *keys : std::vector<broker::BrokerPrivateKeyEntry>{});
          });
        } else if constexpr (std::is_same_v<T, shutdownRequest>) {
          logger_->Printf("Got shutdown request");
          // initiateShutdown runs only for the first request. Every request's reply channel is
          // kept and answered in finish.
          if (!shuttingDown) initiateShutdown();
          shutdownReplies.push_back(m.errorChannel);
          shuttingDown = true;
          exit_test = true;
        } else if constexpr (std::is_same_v<T, oltunRPCConnectionEstablished>) {
          logger_->Printf("Got oltunRPCConnectionEstablished");
          rpcServer = m.rpcServer;
          rpcEpoch = m.epoch;
        } else if constexpr (std::is_same_v<T, oltunRPCConnectionClosed>) {
          logger_->Printf("Got oltunRPCConnectionClosed");
          // The TUN service that asked for these ports is gone and will never
          // release them: free each port now, or when its connection closes.
          for (auto it = clientPorts.begin(); it != clientPorts.end();) {
            // Ports carry the epoch of the TUN connection that asked for them. Only the closed
            // epoch's ports are touched: accepted ones become kOrphanPort and are freed when their
            // connection closes, and the rest are freed now with their entry.
            if (it->second != m.epoch) {
              ++it;
              continue;
            }
            auto entry = findByClientPort(it->first);
            if (entry != conns.end() && entry->second->accepted()) {
              it->second = kOrphanPort;
              ++it;
            } else {
              if (entry != conns.end()) conns.erase(entry);
              it = clientPorts.erase(it);
            }
          }
        } else if constexpr (std::is_same_v<T, oltunRPCConnectionLost>) {
          logger_->Printf("Got oltunRPCConnectionLost");
          // Redialing stops once a shutdown has begun. connectToOLTUN gives each dial a new epoch.
          if (!shuttingDown) connectToOLTUN();
        } else if constexpr (std::is_same_v<T, loginSessionActivated> ||
                             std::is_same_v<T, loginSessionDeactivated>) {
          constexpr bool activated = std::is_same_v<T, loginSessionActivated>;
          logger_->Printf(activated ? "Got loginSessionActivated" : "Got loginSessionDeactivated");
          if (rpcServer) {
            auto rpc = rpcServer;
            // The call runs in a task so the loop never waits on the TUN service. It is skipped
            // when there is no RPC connection.
            spawn([rpc] { (void)rpc->Call(activated ? "OLTUN.TCPProxyActivated" : "OLTUN.TCPProxyDeactivated", {}); });
          }
        } else if constexpr (std::is_same_v<T, shutdownGraceExpired>) {
          // A late expiry outside a shutdown is ignored.
          if (shuttingDown) {
            logger_->Printf("shutdown grace period over with %d connections still open; finishing", conns.size());
            graceExpired = true;
            exit_test = true;
          }
        } else if constexpr (std::is_same_v<T, tablesRequest>) {
          // This is a snapshot taken on the loop thread. tasks_ is atomic because tasks change it
          // on their own.
          m.replyChan->TrySend(Tables{clientPorts.size(), conns.size(), websockets.size(), listeners.size(),
                                      ostralinkPort, tasks_.load(), rpcServer != nullptr, brokerClient->URL()});
        }
      },
      message);
  return exit_test;
}

void tcpCoordinator::initiateShutdown() {
  // Closed listeners make their accept tasks post closedListenerMessage. Closed accepted
  // connections make their own tasks post closedConnectionMessage. Unaccepted entries are removed
  // here and their ports freed.
  for (const ListenerPtr& ln : listeners) ln->Close();
  for (auto it = conns.begin(); it != conns.end();) {
    if (it->second->accepted()) {
      logger_->Printf("Closing a connection");
      it->second->Close();
      ++it;
    } else {
      clientPorts.erase(it->first.SrcPort);
      it = conns.erase(it);
    }
  }
  // Pending logins give up, and lookups end, so that the closing is bounded.
  for (auto& [tuple, session] : websockets) session->StopAuthentication();
  // Only lookups_ctx_ is cancelled here, so the grace timer below, which sleeps on ctx_, still
  // runs.
  lookups_ctx_.Cancel();
  // A connection whose relay session request never ends must not hold the
  // shutdown: after the grace period the loop finishes without it.
  auto self = shared_from_this();
  if (!spawn([self] {
        // SleepFor returns false once ctx_ is cancelled, that is, once finish has run, so nothing
        // is posted then.
        if (SleepFor(self->ctx_, *self->clock_, self->options_.shutdown_grace)) self->post(shutdownGraceExpired{});
      })) {
    // If the timer task cannot start, the grace period counts as over at once.
    postSelf(shutdownGraceExpired{});
  }
}

void tcpCoordinator::setTargetBroker(setTargetBrokerMessage& m) {
  // The client is built first. On error, the current broker and version are kept and the error is
  // the reply.
  auto client = broker::New(m.brokerType, m.brokerURL);
  if (!client.ok()) {
    logger_->Printf("error making broker client: %v", client.error());
    if (m.errChan) m.errChan->TrySend(client.error());
    return;
  }
  brokerClient = *client;
  // Every successful set bumps the version, even when the URL is unchanged.
  ++brokerVersion;
  storeBrokerClient(brokerClient, "successfully set target broker", m.errChan);
}

void tcpCoordinator::storeBrokerClient(broker::ClientPtr client, const char* success, ChanPtr<Error> reply) {
  auto self = shared_from_this();
  // The reply is sent after the write, so SetTargetBroker returns the store's result.
  stores_.Run([self, client, success, reply] {
    Error err = writeClientConfig(self->options_.storage_dir, *client, self->logger_);
    if (err) {
      self->logger_->Printf("%v", err);
    } else {
      self->logger_->Printf(success);
    }
    if (reply) reply->TrySend(err);
  });
}

// ---- Operations of the front: post and wait ----

Result<oltun::Conn> tcpCoordinator::GetTranslation(const oltun::Conn& tuple, uint64_t epoch) {
  // TranslationReply pairs the channel with a mutex and answered/abandoned flags. These settle,
  // under reply->mu, whether the loop's answer or the caller's giving up comes first.
  auto reply = std::make_shared<TranslationReply>();
  if (!post(addressTranslationRequest{tuple, reply, epoch})) return ErrProxyClosed;
  bool timed_out = false;
  // Waiting ends on the answer, on done_, or after translation_deadline.
  auto answer = waitFor(*reply->ch, done_.get(), *clock_, options_.translation_deadline, &timed_out);
  if (answer) return answer->err ? Result<oltun::Conn>(answer->err) : Result<oltun::Conn>(answer->virtualClientToOL);
  {
    std::lock_guard<std::mutex> lock(reply->mu);
    if (!reply->answered) {
      // The abandoned flag is set under reply->mu, so the loop sees it before it answers. Which
      // error is returned depends on timed_out.
      reply->abandoned = true;  // the loop will undo the translation when it gets there
      return timed_out ? ErrTranslationTimedOut : ErrProxyClosed;
    }
  }
  // Answered between the wait's end and the hand-shake.
  auto late = reply->ch->TryRecv();
  if (!late) return ErrProxyClosed;
  return late->err ? Result<oltun::Conn>(late->err) : Result<oltun::Conn>(late->virtualClientToOL);
}

void tcpCoordinator::ReleaseClientAddress(const oltun::IPv4& ip, uint16_t port) {
  // The result of post is not checked. Once the loop has ended, the release is simply dropped.
  post(releaseClientAddressMessage{ip, port});
}

void tcpCoordinator::AbortAuthentication(const oltun::Conn& tuple) { post(abortAuthenticationMessage{tuple}); }

Error tcpCoordinator::SetTargetBroker(const std::string& type, const std::string& url) {
  auto reply = MakeChan<Error>(1);
  if (!post(setTargetBrokerMessage{url, type, reply})) return ErrProxyClosed;
  // There is no time limit: only the reply or done_ ends the wait.
  auto err = waitFor(*reply, done_.get(), *clock_, std::nullopt);
  return err ? *err : ErrProxyClosed;
}

std::string tcpCoordinator::GetTargetBroker() {
  auto reply = MakeChan<std::string>(1);
  // An empty string stands for a closed proxy and for a failed read alike.
  if (!post(getTargetBrokerMessage{reply})) return "";
  auto url = waitFor(*reply, done_.get(), *clock_, std::nullopt);
  return url ? *url : "";
}

Error tcpCoordinator::ClearTargetBroker() {
  auto reply = MakeChan<Error>(1);
  if (!post(clearTargetBrokerMessage{reply})) return ErrProxyClosed;
  auto err = waitFor(*reply, done_.get(), *clock_, std::nullopt);
  return err ? *err : ErrProxyClosed;
}

Error tcpCoordinator::SendBrokerPrivateKeyEntry(const broker::BrokerPrivateKeyEntry& entry) {
  auto reply = MakeChan<Error>(1);
  // If the loop has ended, the caller still waits key_wait and then gets the timeout error, as it
  // would if it had posted.
  if (!coordinatorChan_->Closed() && post(addBrokerPrivateKeyMessage{entry, reply})) {
    auto err = waitFor(*reply, done_.get(), *clock_, options_.key_wait);
    if (err) return *err;
    return ErrChannelReadTimedOut;
  }
  // The loop has ended: as designed, the caller learns it after the wait.
  SleepFor(Context::Background(), *clock_, options_.key_wait);
  return ErrChannelReadTimedOut;
}

Result<std::vector<broker::BrokerPrivateKeyEntry>> tcpCoordinator::GetBrokerPrivateKeys() {
  auto list = MakeChan<std::vector<broker::BrokerPrivateKeyEntry>>(1);
  auto errs = MakeChan<Error>(1);
  // A failed post is reported as a timeout, not as ErrProxyClosed.
  if (!post(getBrokerPrivateKeysMessage{list, errs})) return ErrChannelReadTimedOut;
  auto got = waitFor(*list, done_.get(), *clock_, options_.key_wait);
  if (!got) return ErrChannelReadTimedOut;
  // The error was sent before the list, so this wait usually returns at once.
  auto err = waitFor(*errs, done_.get(), *clock_, options_.key_wait);
  if (!err) return ErrChannelReadTimedOut;
  if (*err) return *err;
  return *got;
}

Error tcpCoordinator::Shutdown() {
  auto reply = MakeChan<Error>(10);
  // Capacity 10 leaves room for replies. A failed post means the loop has already finished, which
  // counts as success.
  if (!post(shutdownRequest{reply})) return {};
  auto err = waitFor(*reply, done_.get(), *clock_, std::nullopt);
  return err ? *err : Error();
}

Tables tcpCoordinator::GetTables() {
  auto reply = MakeChan<Tables>(1);
  // The fallback tables are all zeros except the live task count.
  if (!post(tablesRequest{reply})) return Tables{0, 0, 0, 0, 0, tasks_.load(), false, ""};
  auto t = waitFor(*reply, done_.get(), *clock_, std::nullopt);
  return t ? *t : Tables{0, 0, 0, 0, 0, tasks_.load(), false, ""};
}

}  // namespace ostra::tcpproxy

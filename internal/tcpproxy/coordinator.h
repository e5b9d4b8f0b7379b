// tcpCoordinator: the single owner of the TCP proxy's state (listener,
// virtual client ports, diverted connections, relay sessions still
// authenticating, the broker client, the connection to the TUN service).
// One task runs `coordinate`, which takes one message at a time from one
// queue; every other task only posts to that queue and, where it needs an
// answer, waits on a reply queue carried in its message.
//
// Nothing slow runs in the loop: store access (under file locks), token
// signing, the TUN-service dial and every network step run in tasks that
// post their results back. The loop never waits for room in its own queue
// (messages it sends itself go to a local list), and every post and wait of
// another task also watches the loop's end, so nothing hangs once it is over.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/logutil/logger.h"
#include "internal/tcpproxy/listener.h"
#include "internal/tcpproxy/messages.h"
#include "internal/tcpproxy/relay_lookup.h"
#include "internal/tcpproxy/store_worker.h"

namespace ostra::tcpproxy {

// ErrProxyClosed is the answer to anything asked after the loop has ended.
extern const Error ErrProxyClosed;                // "proxy closed"
extern const Error ErrNoListenerYet;              // "coordinator hasn't added a listener yet"
extern const Error ErrNotLocalIP;                 // "client source IP is not the local IP"
extern const Error ErrNoClientPorts;              // "No available client ports"
extern const Error ErrPortOccupied;               // "PortNum is occupied"
extern const Error ErrChannelReadTimedOut;        // "channel read timed out"
extern const Error ErrTranslationTimedOut;        // "translation request timed out"

// SessionFactory makes the relay session of one connection (websocketsNewProxy).
using SessionFactory = std::function<Result<std::shared_ptr<websockets::websocketsProxy>>(
    const std::string& relay, const std::string& browser, const std::string& origin, logutil::LoggerPtr logger)>;

// websocketsNewProxy makes a relay session of the program (Proxy::NewProxy).
Result<std::shared_ptr<websockets::websocketsProxy>> websocketsNewProxy(const std::string& relay,
                                                                       const std::string& browser,
                                                                       const std::string& origin,
                                                                       logutil::LoggerPtr logger);

// CoordinatorOptions are the seams and limits of the proxy; the defaults
// are the program's.
struct CoordinatorOptions {
  Clock* clock = nullptr;                    // waits, re-dials and timers; RealClock when null
  SessionFactory new_session;                // empty: websocketsNewProxy
  RelayLookupOptions lookup;                 // limits of each relay lookup
  std::string storage_dir;                   // "" : the user's ".ostralink/config"
  std::string browser_command;               // the -browser value
  int64_t keepalive_seconds = 10;            // the -keepalive value
  Duration listen_retry = std::chrono::seconds(5);
  Duration redial_interval = std::chrono::seconds(15);
  Duration translation_deadline = std::chrono::seconds(5);
  Duration key_wait = std::chrono::seconds(5);
  // shutdown_grace bounds a shutdown: connections still closing after it
  // (a relay session request that never ends) are left behind and the loop
  // finishes.
  Duration shutdown_grace = std::chrono::seconds(3);
  rpcutil::RPCSystem* rpc_system = nullptr;  // the TUN service's endpoint; null: no TUN service is dialled
};

class TCPProxy;

class tcpCoordinator : public std::enable_shared_from_this<tcpCoordinator> {
 public:
  tcpCoordinator(std::string localIP, std::string virtualClientIP, uint16_t portLo, uint16_t portHi,
                 std::string logDir, logutil::LoggerPtr logger, CoordinatorOptions options);
  ~tcpCoordinator();

  // Start starts the listener task and the loop; returns at once.
  Error Start();
  // JoinLoop waits for the loop's task to end and joins it and the store
  // task (once the done signal has closed; a no-op on the loop itself).
  void JoinLoop();
  // closeDoneChan closes the done signal unless it already is.
  void closeDoneChan();
  Chan<Unit>* doneChan() { return done_.get(); }

  // post queues a message from a task other than the loop, waiting while
  // the queue is full; false once the loop has ended (the message is dropped).
  bool post(CoordinatorMessage msg);
  // Operations of the front, each a post and, where needed, a wait that also
  // ends with ErrProxyClosed when the loop ends first.
  Result<oltun::Conn> GetTranslation(const oltun::Conn& tuple, uint64_t epoch = 0);
  void ReleaseClientAddress(const oltun::IPv4& ip, uint16_t port);
  void AbortAuthentication(const oltun::Conn& tuple);
  Error SetTargetBroker(const std::string& type, const std::string& url);
  std::string GetTargetBroker();
  Error ClearTargetBroker();
  // The local configuration server's port (0 until it listens), told to
  // "TCPProxy.GetTargetBroker" callers so that a user finds the page.
  void SetConfigPagePort(uint16_t port) { config_page_port_.store(port); }
  uint16_t ConfigPagePort() const { return config_page_port_.load(); }
  Error SendBrokerPrivateKeyEntry(const broker::BrokerPrivateKeyEntry& entry);
  Result<std::vector<broker::BrokerPrivateKeyEntry>> GetBrokerPrivateKeys();
  Error Shutdown();
  Tables GetTables();

  void SetFront(TCPProxy* front) { front_ = front; }
  TCPProxy* front() const { return front_; }
  // SetFrontHandle records the front for the RPC methods that act through
  // it ("TCPProxy.Shutdown" calls its Close) and the front's logger.
  void SetFrontHandle(std::weak_ptr<TCPProxy> front, logutil::LoggerPtr logger) {
    front_weak_ = std::move(front);
    front_logger_ = std::move(logger);
  }
  std::shared_ptr<TCPProxy> frontHandle() const { return front_weak_.lock(); }
  const logutil::LoggerPtr& frontLogger() const { return front_logger_ ? front_logger_ : logger_; }
  const logutil::LoggerPtr& logger() const { return logger_; }
  Clock& clock() const { return *clock_; }
  const std::string& storageDir() const { return options_.storage_dir; }
  void SetBrokerClient(broker::ClientPtr c) { brokerClient = std::move(c); }

 private:
  friend class CoordinatorTest;
  void coordinate();
  void finish();
  // handle runs one message; true when the exit test is due afterwards.
  bool handle(CoordinatorMessage& msg);
  bool exitTestPasses();
  void postSelf(CoordinatorMessage msg) { self_.push_back(std::move(msg)); }
  // spawn runs fn in a task of its own, counted in Tables::tasks; false when
  // no thread could be made.
  bool spawn(std::function<void()> fn);
  void logErr(const Error& err);

  // Translations and ports (the loop's steps).
  Result<oltun::Conn> getTranslation(const oltun::Conn& clientToVirtualRemote, uint64_t epoch);
  Result<uint16_t> getOpenPort();
  uint16_t getRandomPort();
  void releaseClientAddress(const oltun::IPv4& ip, uint16_t port);
  // findByClientPort finds the translation of a virtual client port, under
  // the current listener port or an earlier one.
  std::unordered_map<oltun::Conn, ConnPtr>::iterator findByClientPort(uint16_t port);
  void answerTranslation(addressTranslationRequest& req);
  oltun::Conn translatedTuple(uint16_t port) const;

  // Listener task: bind (retrying) and accept (backing off).
  void startListenerTask();
  Result<ListenerPtr> bindListener();
  Error acceptConnections(const ListenerPtr& ln);

  // Connections.
  Error handleNewConnection(OwnedFd fd);
  void lookupTask(ConnPtr conn, broker::ClientPtr client, Context ctx);
  void handleGetRelayResponse(ConnPtr conn, std::string relayName, Error err);
  Error handleConn(const std::string& destination, const std::string& relayName, const ConnPtr& conn);
  Error abortAuthentication(const oltun::Conn& tuple);
  void connectToOLTUN();
  void initiateShutdown();

  // Broker and stores.
  void setTargetBroker(setTargetBrokerMessage& msg);
  // storeBrokerClient writes the client on the store task, logs `success` or
  // the error, and sends the error (if a reply queue is given).
  void storeBrokerClient(broker::ClientPtr client, const char* success, ChanPtr<Error> reply);

  const std::string localIP_, virtualClientIP_;
  oltun::IPv4 localIPBytes_{}, virtualClientIPBytes_{};
  const uint16_t virtualClientPortLo_, virtualClientPortHi_;
  const std::string logDir_;
  logutil::LoggerPtr logger_;
  CoordinatorOptions options_;
  Clock* clock_;
  TCPProxy* front_ = nullptr;
  std::weak_ptr<TCPProxy> front_weak_;
  logutil::LoggerPtr front_logger_;

  ChanPtr<Unit> done_ = MakeChan<Unit>(0);
  std::shared_ptr<coordinatorChannel> coordinatorChan_ = std::make_shared<coordinatorChannel>(kCoordinatorQueueCapacity);
  Context ctx_;          // cancelled when the loop ends: watchers, listener retries
  Context lookups_ctx_;  // cancelled by the shutdown request: relay lookups
  StoreWorker stores_;
  std::atomic<int> tasks_{0};
  std::atomic<uint16_t> config_page_port_{0};
  std::atomic<uint64_t> epochs_{0};
  std::atomic<bool> started_{false};
  std::mutex join_mu_;  // serialises JoinLoop
  std::thread loop_;

  // Owned by the loop alone.
  uint16_t ostralinkPort = 0;
  static constexpr uint64_t kOrphanPort = UINT64_MAX;
  std::unordered_map<uint16_t, uint64_t> clientPorts;  // port -> the TUN-service connection that asked for it
  std::unordered_map<oltun::Conn, ConnPtr> conns;
  std::unordered_map<oltun::Conn, std::shared_ptr<websockets::websocketsProxy>> websockets;
  std::unordered_set<ListenerPtr> listeners;
  broker::ClientPtr brokerClient;
  rpcutil::RPCConnectionPtr rpcServer;
  uint64_t rpcEpoch = 0;
  bool shuttingDown = false;
  bool graceExpired = false;
  uint64_t brokerVersion = 0;  // bumped by every set or clear of the broker
  std::vector<ChanPtr<Error>> shutdownReplies;
  std::deque<CoordinatorMessage> self_;
};

}  // namespace ostra::tcpproxy

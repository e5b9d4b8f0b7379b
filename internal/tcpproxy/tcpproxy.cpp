// The TCP proxy's front: construction, lifecycle and the operations that
// post to the coordinator.
#include "internal/tcpproxy/tcpproxy.h"

#include <thread>

#include "internal/base/format.h"
#include "internal/base/task.h"
#include "internal/config/values.h"
#include "internal/tcpproxy/proxy_stores.h"
#include "internal/tcpproxy/rpc_handlers.h"

namespace ostra::tcpproxy {

const Error ErrAlreadyStarted = NewError("proxy already started");
const Error ErrNotStarted = NewError("proxy not started");
const Error ErrInsecureTooLong = NewError("maximum of 5 minutes (300 seconds) allowed");

Error TempAllowInsecure(std::chrono::nanoseconds duration, const logutil::LoggerPtr& logger, Clock& clock) {
  if (duration > std::chrono::seconds(300)) return ErrInsecureTooLong;
  logger->Printf("Temporarily skipping certificate verification");
  config::ChangeInsecure(true);
  Clock* c = &clock;
  auto l = logger;
  auto timer = c->After(duration.count() > 0 ? duration : std::chrono::nanoseconds(0));
  Error err = Go([timer, l] {
    timer->Recv();
    l->Printf("Certificate verification re-enabled");
    config::ChangeInsecure(false);
  });
  if (err) {
    // Nothing would switch verification back on: do not switch it off.
    config::ChangeInsecure(false);
    return err;
  }
  return {};
}

Result<std::shared_ptr<TCPProxy>> TCPProxy::New(const std::string& localIP, const std::string& virtualClientIP,
                                                uint16_t portLo, uint16_t portHi, logutil::LoggerPtr logger,
                                                const std::string& logDir, rpcutil::RPCSystem* rpcSystem,
                                                CoordinatorOptions options) {
  if (!logger) logger = logutil::DiscardLogger();
  options.rpc_system = rpcSystem;
  auto coordLogger = logutil::ForkLoggerWithPrefix(logger, "[tcp_coord] ");
  auto coordinator = std::make_shared<tcpCoordinator>(localIP, virtualClientIP, portLo, portHi, logDir, coordLogger,
                                                      std::move(options));
  std::shared_ptr<TCPProxy> proxy(new TCPProxy());
  proxy->coordinator_ = coordinator;
  proxy->logger_ = logutil::ForkLoggerWithPrefix(coordLogger, "[tcp_proxy] ");
  auto stored = readTargetBroker(coordinator->storageDir(), logger);
  if (!stored.ok()) {
    logger->Printf("%v", stored.error());
    coordinator->SetBrokerClient(broker::NewNullBrokerClient());
  } else {
    coordinator->SetBrokerClient(*stored);
  }
  coordinator->SetFront(proxy.get());
  coordinator->SetFrontHandle(proxy, proxy->logger_);
  return proxy;
}

TCPProxy::~TCPProxy() {
  if (!coordinator_) return;
  coordinator_->SetFront(nullptr);
  // A closed proxy's loop is ending: wait for it, so that nothing of the
  // proxy runs on after the last owner has let it go.
  if (coordinator_->doneChan()->Closed()) coordinator_->JoinLoop();
}

Error TCPProxy::Start() {
  logger_->Printf("TCPProxy starting");
  int expected = 0;
  if (!started_.compare_exchange_strong(expected, 1)) return ErrAlreadyStarted;
  if (coordinator_->doneChan()->Closed()) return ErrProxyClosed;
  if (Error err = coordinator_->Start()) {
    started_.store(0);
    return err;
  }
  return {};
}

Error TCPProxy::Wait() {
  if (started_.load() == 0) return ErrNotStarted;
  if (coordinator_->doneChan()->Closed()) return ErrProxyClosed;
  coordinator_->doneChan()->Recv();
  coordinator_->JoinLoop();
  return {};
}

Error TCPProxy::Run() {
  if (Error err = Start()) {
    logger_->Printf("Returning error %v", err);
    return err;
  }
  return Wait();
}

Error TCPProxy::Close() {
  logger_->Printf("Close()");
  if (started_.load() == 1) {
    if (coordinator_->doneChan()->Closed()) {
      logger_->Printf("Close(): already closed");
      return {};
    }
    return coordinator_->Shutdown();
  }
  logger_->Printf("Close(): never started");
  coordinator_->closeDoneChan();
  return {};
}

Error TCPProxy::ClearTargetBroker() { return coordinator_->ClearTargetBroker(); }
Result<std::vector<broker::BrokerPrivateKeyEntry>> TCPProxy::GetBrokerPrivateKeysFromCoordinator() {
  return coordinator_->GetBrokerPrivateKeys();
}
std::string TCPProxy::GetTargetBroker() { return coordinator_->GetTargetBroker(); }
void TCPProxy::SetConfigPagePort(uint16_t port) { coordinator_->SetConfigPagePort(port); }
Error TCPProxy::SendBrokerPrivateKeyEntryToCoordinator(const broker::BrokerPrivateKeyEntry& entry) {
  return coordinator_->SendBrokerPrivateKeyEntry(entry);
}
Error TCPProxy::SetTargetBroker(const std::string& brokerType, const std::string& brokerURL) {
  return coordinator_->SetTargetBroker(brokerType, brokerURL);
}

Result<oltun::Conn> TCPProxy::GetTranslation(const oltun::Conn& tuple) { return coordinator_->GetTranslation(tuple); }
Error TCPProxy::ReleaseClientAddress(const oltun::IPv4& ip, uint16_t port) {
  coordinator_->ReleaseClientAddress(ip, port);
  return {};
}
Error TCPProxy::AbortAuthentication(const oltun::Conn& tuple) {
  coordinator_->AbortAuthentication(tuple);
  return {};
}
Error TCPProxy::TempAllowInsecure(std::chrono::nanoseconds duration) {
  return tcpproxy::TempAllowInsecure(duration, logger_, coordinator_->clock());
}
void TCPProxy::SessionActivatedNotification() {
  logger_->Printf("Got login session activation");
  coordinator_->post(loginSessionActivated{});
}
void TCPProxy::SessionDeactivatedNotification() {
  logger_->Printf("Got login session deactivation");
  coordinator_->post(loginSessionDeactivated{});
}

rpcutil::HandlerMap TCPProxy::Handlers() { return MakeHandlerMap(coordinator_, 0); }

Tables TCPProxy::GetTables() { return coordinator_->GetTables(); }

bool TCPProxy::WaitForTasks(std::chrono::milliseconds limit) {
  if (coordinator_->doneChan()->Closed()) coordinator_->JoinLoop();
  auto end = std::chrono::steady_clock::now() + limit;
  while (coordinator_->GetTables().tasks > 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace ostra::tcpproxy

// TCPProxy: the front of the per-user TCP proxy. It holds no state beyond a
// started flag: every operation posts to the coordinator and, where it
// needs an answer, waits for it (never past the coordinator's end).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/broker/key_entry.h"
#include "internal/logutil/logger.h"
#include "internal/oltun/conn.h"
#include "internal/rpcutil/rpc.h"
#include "internal/tcpproxy/coordinator.h"

namespace ostra::tcpproxy {

extern const Error ErrAlreadyStarted;   // "proxy already started"
extern const Error ErrNotStarted;       // "proxy not started"
extern const Error ErrInsecureTooLong;  // "maximum of 5 minutes (300 seconds) allowed"

// TempAllowInsecure switches certificate verification off for `duration`
// (at most 300 s), then on again; each call has its own timer on `clock`.
Error TempAllowInsecure(std::chrono::nanoseconds duration, const logutil::LoggerPtr& logger, Clock& clock);

// kConfigPagePortKey is the reply key of "TCPProxy.GetTargetBroker" that
// carries the local configuration server's port, when it listens.
inline constexpr std::string_view kConfigPagePortKey = "ConfigPagePort";

class TCPProxy {
 public:
  // New makes the front and its coordinator. The target broker is read from
  // the store; when that fails the error is logged and the null broker is used.
  static Result<std::shared_ptr<TCPProxy>> New(const std::string& localIP, const std::string& virtualClientIP,
                                               uint16_t portLo, uint16_t portHi, logutil::LoggerPtr logger,
                                               const std::string& logDir, rpcutil::RPCSystem* rpcSystem,
                                               CoordinatorOptions options = {});
  ~TCPProxy();

  Error Start();
  Error Run();
  Error Wait();
  Error Close();

  // For the configuration server.
  Error ClearTargetBroker();
  Result<std::vector<broker::BrokerPrivateKeyEntry>> GetBrokerPrivateKeysFromCoordinator();
  std::string GetTargetBroker();
  // SetConfigPagePort records where the configuration server listens.
  void SetConfigPagePort(uint16_t port);
  Error SendBrokerPrivateKeyEntryToCoordinator(const broker::BrokerPrivateKeyEntry& entry);
  // SetTargetBroker makes the broker current and stores it; the result is
  // the store's (or the broker's) error.
  Error SetTargetBroker(const std::string& brokerType, const std::string& brokerURL);

  // For the TUN service's methods.
  Result<oltun::Conn> GetTranslation(const oltun::Conn& tuple);
  Error ReleaseClientAddress(const oltun::IPv4& ip, uint16_t port);
  Error AbortAuthentication(const oltun::Conn& tuple);
  Error TempAllowInsecure(std::chrono::nanoseconds duration);
  void SessionActivatedNotification();
  void SessionDeactivatedNotification();

  // Handlers returns the "TCPProxy." RPC methods bound to this proxy, as the
  // TUN service reaches them (for tools and fuzzing without a service).
  rpcutil::HandlerMap Handlers();

  // Tables reports the coordinator's table sizes and running tasks.
  Tables GetTables();
  // WaitForTasks waits (at most `limit`) until every task of the proxy has
  // ended; false on timeout.
  bool WaitForTasks(std::chrono::milliseconds limit);

 private:
  TCPProxy() = default;
  std::atomic<int> started_{0};
  std::shared_ptr<tcpCoordinator> coordinator_;
  logutil::LoggerPtr logger_;
};

}  // namespace ostra::tcpproxy

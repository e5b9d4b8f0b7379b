// The records posted to the coordinator's queue, and the queue itself.
// Every task of the TCP proxy talks to the coordinator only through these.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <variant>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/error.h"
#include "internal/broker/broker.h"
#include "internal/broker/key_entry.h"
#include "internal/oltun/conn.h"
#include "internal/rpcutil/rpc.h"
#include "internal/tcpproxy/conn.h"
#include "internal/websockets/proxy.h"

namespace ostra::tcpproxy {

class Listener;
using ListenerPtr = std::shared_ptr<Listener>;

// OwnedFd is an accepted socket in transit to the loop; closed unless taken.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~OwnedFd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct addListenerMessage {
  uint16_t port = 0;
  ListenerPtr ln;
};
struct closedListenerMessage {
  ListenerPtr closedListener;
};
struct newConnectionMessage {
  OwnedFd newConnection;
};
struct closedConnectionMessage {
  ConnPtr closedConnection;
  Error err;
};

struct addressTranslationResponse {
  oltun::Conn virtualClientToOL;
  Error err;
};
// TranslationReply is the reply queue of one translation request, with the
// hand-shake that lets a caller give up: once abandoned, the loop undoes the
// translation instead of answering, so no port or entry is left behind.
struct TranslationReply {
  ChanPtr<addressTranslationResponse> ch = MakeChan<addressTranslationResponse>(10);
  std::mutex mu;           // guards abandoned, answered
  bool abandoned = false;  // the caller stopped waiting
  bool answered = false;   // the loop sent the answer
};
struct addressTranslationRequest {
  oltun::Conn clientToVirtualRemote;
  std::shared_ptr<TranslationReply> responseChannel;
  uint64_t epoch = 0;  // the TUN-service connection the request came on (0: none)
};
struct releaseClientAddressMessage {
  oltun::IPv4 ip{};
  uint16_t port = 0;
};
struct abortAuthenticationMessage {
  oltun::Conn conn;
};
struct setWebsocketProxyMessage {
  oltun::Conn conn;
  std::shared_ptr<websockets::websocketsProxy> proxy;
};
struct getRelayResponse {
  ConnPtr conn;
  std::string relayName;
  Error err;
};
struct setTargetBrokerMessage {
  std::string brokerURL;
  std::string brokerType;
  ChanPtr<Error> errChan;  // optional: the store's result, for callers that report it
};
// storedTargetBrokerMessage makes a broker read from the store current
// without writing it back.
// `version` is the loop's broker version when the read was queued: a set or
// clear after that makes the read stale, and the loop then ignores it.
struct storedTargetBrokerMessage {
  std::string brokerURL;
  std::string brokerType;
  uint64_t version = 0;
};
struct getTargetBrokerMessage {
  ChanPtr<std::string> replyChan;
};
struct clearTargetBrokerMessage {
  ChanPtr<Error> errChan;
};
struct addBrokerPrivateKeyMessage {
  broker::BrokerPrivateKeyEntry entry;
  ChanPtr<Error> errChan;
};
struct getBrokerPrivateKeysMessage {
  ChanPtr<std::vector<broker::BrokerPrivateKeyEntry>> replyChan;
  ChanPtr<Error> errChan;
};
struct shutdownRequest {
  ChanPtr<Error> errorChannel;
};
struct oltunRPCConnectionEstablished {
  rpcutil::RPCConnectionPtr rpcServer;
  uint64_t epoch = 0;
};
// oltunRPCConnectionClosed tells the loop at once that a TUN-service
// connection ended, so that the ports it handed out can be freed.
struct oltunRPCConnectionClosed {
  uint64_t epoch = 0;
};
struct oltunRPCConnectionLost {};
struct loginSessionActivated {};
struct loginSessionDeactivated {};
// shutdownGraceExpired tells the loop that the shutdown's grace period has
// passed: it finishes even if connections are still closing.
struct shutdownGraceExpired {};

// Tables is a snapshot of the coordinator's tables, for tests and checks.
struct Tables {
  size_t clientPorts = 0;
  size_t conns = 0;
  size_t websockets = 0;
  size_t listeners = 0;
  uint16_t ostralinkPort = 0;
  int tasks = 0;  // tasks of the proxy still running (lookups, tunnels, watchers)
  bool rpcConnected = false;
  std::string brokerURL;  // the URL of the broker new connections use
};
struct tablesRequest {
  ChanPtr<Tables> replyChan;
};

using CoordinatorMessage =
    std::variant<addListenerMessage, closedListenerMessage, newConnectionMessage, closedConnectionMessage,
                 addressTranslationRequest, releaseClientAddressMessage, abortAuthenticationMessage,
                 setWebsocketProxyMessage, getRelayResponse, setTargetBrokerMessage, storedTargetBrokerMessage,
                 getTargetBrokerMessage, clearTargetBrokerMessage, addBrokerPrivateKeyMessage,
                 getBrokerPrivateKeysMessage, shutdownRequest, oltunRPCConnectionEstablished,
                 oltunRPCConnectionClosed, oltunRPCConnectionLost, loginSessionActivated, loginSessionDeactivated,
                 tablesRequest, shutdownGraceExpired>;

// coordinatorChannel is the loop's single input, capacity 10.
using coordinatorChannel = Chan<CoordinatorMessage>;
inline constexpr size_t kCoordinatorQueueCapacity = 10;

}  // namespace ostra::tcpproxy

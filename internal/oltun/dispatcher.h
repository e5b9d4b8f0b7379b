// The NAT's connection tables and their TCP state tracking. Dispatcher is the
// single owner of the translation, state and per-connection proxy tables; it
// runs on one thread (the dispatcher loop, natloop.cpp) and never waits: every
// call returns at once with the work to do (packets to forward or report,
// translations to ask for, notices to send) collected in an Effects record,
// which the loop carries out. Timers (set-up deadline, client-close, TIME_WAIT,
// idle expiry) live in the dispatcher's own queue, read against an injected
// clock, and carry the generation of the connection that armed them, so a
// stale timer never touches a newer connection of the same tuple.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/logutil/logger.h"
#include "internal/oltun/conn.h"
#include "internal/oltun/packetbuf.h"
#include "internal/rpcutil/rpc.h"

namespace ostra::oltun {

// The methods the NAT calls on a TCP proxy.
inline constexpr const char* kMethodGetTranslation = "TCPProxy.GetTranslation";
inline constexpr const char* kMethodReleaseClientAddress = "TCPProxy.ReleaseClientAddress";
inline constexpr const char* kMethodAbortAuthentication = "TCPProxy.AbortAuthentication";

// OwnerLookup finds the local user behind a connection; session ids are
// "uid:<n>".
class OwnerLookup {
 public:
  virtual ~OwnerLookup() = default;
  // SynOwner gives the session of the one socket in SYN_SENT whose local and
  // remote ends are the tuple's source and destination.
  virtual Result<std::string> SynOwner(const Conn& c) = 0;
  // ListenerOwner gives the session of the listening socket that the
  // translated connection t (virtual client to the proxy's listener) would
  // reach.
  virtual Result<std::string> ListenerOwner(const Conn& t) = 0;
};

// ProxyConnRecord is how the service's log prints a TCP proxy's RPC
// connection as a record (%+v): "{ID:rpc_conn:3 Session:uid:1001}", the
// connection's id in this process and the session of the user it belongs to;
// %v gives the same values without their names ("{rpc_conn:3 uid:1001}").
struct ProxyConnRecord {
  std::string id, session;
  explicit ProxyConnRecord(const rpcutil::RPCConnectionPtr& c)
      : id(c ? c->ConnID() : "<nil>"), session(c ? c->SessionId() : "") {}
  std::string FormatV(bool plus) const;
  std::string String() const { return FormatV(false); }
};

// ProxyTable maps each session to its TCP proxy's connection. The dispatcher
// writes it; the ad hoc relays read it from their own tasks, hence the lock.
class ProxyTable {
 public:
  rpcutil::RPCConnectionPtr Get(const std::string& session) const;
  // Put stores conn for its session and returns the connection it replaces.
  rpcutil::RPCConnectionPtr Put(const rpcutil::RPCConnectionPtr& conn);
  // Remove forgets conn if it is still its session's proxy.
  bool Remove(const rpcutil::RPCConnectionPtr& conn);
  size_t Size() const;
  // CloseAll closes and forgets every proxy connection (at the service's stop).
  void CloseAll();

 private:
  mutable std::mutex mu_;  // guards by_session_
  std::unordered_map<std::string, rpcutil::RPCConnectionPtr> by_session_;
};

struct DispatcherConfig {
  IPv4 localIP{100, 64, 1, 2};
  IPv4 virtualClientIP{100, 64, 1, 3};
  Duration timeWait = std::chrono::seconds(30);
  Duration clientCloseWait = std::chrono::seconds(3);
  Duration setupDeadline = std::chrono::seconds(5);
  // A connection that sends nothing for this long is forgotten (as the
  // kernel's connection tracking does): established ones after five days,
  // half-open and closing ones after two minutes.
  Duration idleEstablished = std::chrono::hours(24 * 5);
  Duration idleOther = std::chrono::minutes(2);
  // Translation calls outstanding at once, in all and per session: one user's
  // flood of SYNs to a proxy that does not answer cannot hold up other users.
  // A SYN past either cap waits in its session's queue (up to
  // maxQueuedPerSession; past that it is refused and the program's
  // retransmission tries again) and its call starts when an earlier one ends.
  size_t maxPendingSetups = 256;
  size_t maxPendingPerSession = 16;
  size_t maxQueuedPerSession = 4096;
};

// Effects is what one dispatcher step asks the loop to do.
struct Effects {
  struct Forward {
    PacketPtr packet;
    Conn xlation;
  };
  struct Failed {
    PacketPtr packet;
    Error err;
  };
  struct Setup {
    uint64_t gen;
    Conn client;
    rpcutil::RPCConnectionPtr proxy;
  };
  struct Notice {
    rpcutil::RPCConnectionPtr proxy;
    std::string method;  // kMethodReleaseClientAddress or kMethodAbortAuthentication
    Conn client;
    Conn xlation;
  };
  std::vector<Forward> forward;
  std::vector<Failed> failed;
  std::vector<Setup> setups;
  std::vector<Notice> notices;
};

class Dispatcher {
 public:
  Dispatcher(DispatcherConfig cfg, Clock& clock, OwnerLookup* lookup, std::shared_ptr<ProxyTable> proxies,
             logutil::LoggerPtr logger);

  // Packet handles one decoded packet from a worker.
  void Packet(PacketPtr p, Effects* out);
  // SetupDone takes the answer to a translation request started by a Setup.
  void SetupDone(uint64_t gen, const Conn& client, const rpcutil::RPCConnectionPtr& proxy, Result<Conn> xlation,
                 Effects* out);
  // RunTimers fires every timer that is due by the clock.
  void RunTimers(Effects* out);
  // NextTimer gives the earliest armed timer's time.
  std::optional<TimePoint> NextTimer() const;

  // The TCP proxies' connections and their activation.
  void ProxyConnected(const rpcutil::RPCConnectionPtr& conn);
  void ProxyClosed(const rpcutil::RPCConnectionPtr& conn);
  void ProxyActivated(const std::string& session);
  void ProxyDeactivated(const std::string& session);
  // CurrentlyActiveSession gives the active proxy's session or "<nil>".
  std::string CurrentlyActiveSession() const;

  // Sizes of the tables, for tests and the service's status.
  size_t Connections() const { return flows_.size(); }
  size_t ReverseEntries() const { return reverse_.size(); }
  size_t Timers() const { return timers_.size(); }
  size_t PendingSetups() const { return pending_; }
  // QueuedSetups counts the SYNs waiting for a free call slot.
  size_t QueuedSetups() const { return queuedTotal_; }
  std::optional<TCPState> StateOf(const Conn& client) const;

 private:
  enum class TimerKind { kSetup, kClientClose, kTimeWait, kIdle };
  struct Timer {
    TimerKind kind;
    Conn client;
    uint64_t gen;
    bool reset = false;
  };
  struct Flow {
    uint64_t gen = 0;
    bool pending = true;
    Conn xlation;
    TCPState state = TCPState::SYN_SENT;
    rpcutil::RPCConnectionPtr proxy;
    std::string session;
    TimePoint lastSeen;
    PacketPtr syn;  // held while the translation is being asked for
    bool queued = false;  // waiting in its session's queue, no call made yet
  };

  void packet(PacketPtr p, Effects* out);
  void setupDone(uint64_t gen, const Conn& client, const rpcutil::RPCConnectionPtr& proxy, Result<Conn> xlation,
                 Effects* out);
  void startSetup(PacketPtr p, Effects* out);
  void track(Flow& f, const Conn& key, int flags);
  void forget(const Conn& client, Flow& f, Effects* out, bool release);
  void arm(Duration after, Timer t);
  void fire(const Timer& t, Effects* out);
  void fail(PacketPtr p, Error err, Effects* out);
  void setupEnded(const Flow& f);
  bool canCall(const std::string& session) const;
  void call(const Conn& k, Flow& f, Effects* out);
  void startQueued(Effects* out);

  DispatcherConfig cfg_;
  Clock& clock_;
  OwnerLookup* lookup_;
  std::shared_ptr<ProxyTable> proxies_;
  rpcutil::RPCConnectionPtr active_;
  logutil::LoggerPtr log_;
  uint64_t nextGen_ = 1;
  size_t pending_ = 0;
  std::unordered_map<std::string, size_t> pendingBySession_;
  // Client tuples waiting for a call slot, per session, in arrival order; an
  // entry whose flow has gone (reset, deadline) is skipped when reached.
  std::unordered_map<std::string, std::deque<std::pair<Conn, uint64_t>>> queued_;
  size_t queuedTotal_ = 0;
  std::unordered_map<Conn, Flow> flows_;    // by client tuple
  std::unordered_map<Conn, Conn> reverse_;  // reverse of the translation -> client tuple
  std::multimap<TimePoint, Timer> timers_;
};

// Reverse swaps source and destination.
Conn Reverse(const Conn& c);

// NextState gives the tracked state after a segment with `flags` (Flags
// bits, direction included) in state `s`.
TCPState NextState(TCPState s, int flags);

}  // namespace ostra::oltun

// The dispatcher's tables, state tracking and timers (see dispatcher.h).
#include "internal/oltun/dispatcher.h"

#include "internal/base/format.h"

namespace ostra::oltun {
namespace {

using S = TCPState;

// buildStateTable fills the transitions: the explicit ones, then for every
// flag value: RST ends in TIME_WAIT, TIME_WAIT stays, a value with ACK takes
// the target of the same value without ACK, and anything else stays put.
struct StateTable {
  // Indexed by state, 0 to 7, and by the five Flags bits, 0 to 31. NextState keeps its indices
  // inside these bounds.
  TCPState next[8][32];
  // Example: ESTABLISHED with UP|FIN|ACK, 13, has no explicit entry, no RST and an ACK, so it
  // copies the entry for 9, UP|FIN, which is FIN_WAIT_1. ESTABLISHED with FIN|ACK, 12, copies 8
  // and becomes CLOSE_WAIT. The outer loop runs over flags in ascending order, so f & ~kFlagACK
  // has been filled for every state before f needs it.
  StateTable() {
    // Marks the explicit cells so the fill loop leaves them as they are. FIN_WAIT_1 with FIN|ACK
    // must stay TIME_WAIT rather than copy CLOSING from FIN.
    bool set[8][32] = {};
    auto put = [&](S from, int flags, S to) {
      next[static_cast<int>(from)][flags] = to;
      set[static_cast<int>(from)][flags] = true;
    };
    put(S::SYN_SENT, kFlagSYN | kFlagACK, S::ESTABLISHED);
    put(S::ESTABLISHED, kFlagFIN, S::CLOSE_WAIT);
    put(S::ESTABLISHED, kFlagUp | kFlagFIN, S::FIN_WAIT_1);
    put(S::CLOSE_WAIT, kFlagUp | kFlagFIN, S::LAST_ACK);
    put(S::LAST_ACK, kFlagACK, S::TIME_WAIT);
    put(S::FIN_WAIT_1, kFlagACK, S::FIN_WAIT_2);
    put(S::FIN_WAIT_1, kFlagFIN, S::CLOSING);
    put(S::FIN_WAIT_1, kFlagFIN | kFlagACK, S::TIME_WAIT);
    put(S::FIN_WAIT_2, kFlagFIN, S::TIME_WAIT);
    put(S::CLOSING, kFlagACK, S::TIME_WAIT);
    for (int f = 0; f < 32; ++f) {
      for (int s = 0; s < 8; ++s) {
        if (set[s][f]) continue;
        if (f & kFlagRST) {
          next[s][f] = S::TIME_WAIT;
        } else if (s == static_cast<int>(S::TIME_WAIT)) {
          next[s][f] = S::TIME_WAIT;
        } else if (f & kFlagACK) {
          next[s][f] = next[s][f & ~kFlagACK];  // the smaller value is already complete
        } else {
          next[s][f] = static_cast<S>(s);
        }
      }
    }
  }
};

// Function-local static: the table is built once, on the first call, and C++ makes that
// initialization happen once even with concurrent callers.
const StateTable& table() {
  static const StateTable t;
  return t;
}

}  // namespace


// plus selects the named-field form used for %+v, otherwise the bare-values form used for %v.
std::string ProxyConnRecord::FormatV(bool plus) const {
  return plus ? Sprintf("{ID:%s Session:%s}", id, session) : Sprintf("{%s %s}", id, session);
}

Conn Reverse(const Conn& c) { return Conn{c.DstIP, c.DstPort, c.SrcIP, c.SrcPort}; }

TCPState NextState(TCPState s, int flags) {
  int i = static_cast<int>(s);
  // Values outside the table leave the state unchanged. For example, flags 32 or an enum value of
  // 8 returns s.
  if (i < 0 || i > 7 || flags < 0 || flags > 31) return s;
  return table().next[i][flags];
}

rpcutil::RPCConnectionPtr ProxyTable::Get(const std::string& session) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_session_.find(session);
  // Returns null for a session with no proxy. startSetup treats that as no translation being
  // possible.
  return it == by_session_.end() ? nullptr : it->second;
}

rpcutil::RPCConnectionPtr ProxyTable::Put(const rpcutil::RPCConnectionPtr& conn) {
  std::lock_guard<std::mutex> lock(mu_);
  // operator[] creates an empty slot for a new session, so old is null then.
  auto& slot = by_session_[conn->SessionId()];
  auto old = slot;
  slot = conn;
  // Putting the same connection again returns null, so ProxyConnected does not close the
  // connection it has just stored.
  return old == conn ? nullptr : old;
}

bool ProxyTable::Remove(const rpcutil::RPCConnectionPtr& conn) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_session_.find(conn->SessionId());
  // Only the session's current connection is removed. A closing connection that has already been
  // replaced does not evict its successor.
  if (it == by_session_.end() || it->second != conn) return false;
  by_session_.erase(it);
  return true;
}

void ProxyTable::CloseAll() {
  std::unordered_map<std::string, rpcutil::RPCConnectionPtr> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The map is emptied under the lock and the Close calls run after it is released. Readers
    // never see a connection that is being closed, and Close never runs while mu_ is held.
    all.swap(by_session_);
  }
  for (auto& [session, conn] : all) conn->Close();
}

size_t ProxyTable::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return by_session_.size();
}

Dispatcher::Dispatcher(DispatcherConfig cfg, Clock& clock, OwnerLookup* lookup, std::shared_ptr<ProxyTable> proxies,
                       logutil::LoggerPtr logger)
    : cfg_(cfg), clock_(clock), lookup_(lookup), proxies_(std::move(proxies)), log_(std::move(logger)) {}

std::optional<TCPState> Dispatcher::StateOf(const Conn& client) const {
  auto it = flows_.find(client);
  // A flow still waiting for its translation has no state yet, so it reads as unknown.
  if (it == flows_.end() || it->second.pending) return std::nullopt;
  return it->second.state;
}

void Dispatcher::fail(PacketPtr p, Error err, Effects* out) { out->failed.push_back({std::move(p), std::move(err)}); }

// A multimap keyed by due time: NextTimer and RunTimers read the earliest due time from begin(),
// and timers due at the same instant fire in the order they were armed.
void Dispatcher::arm(Duration after, Timer t) { timers_.emplace(clock_.Now() + after, t); }

std::optional<TimePoint> Dispatcher::NextTimer() const {
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first;
}

void Dispatcher::Packet(PacketPtr p, Effects* out) {
  // packet can free a call slot, for instance when a reset drops a pending set-up, so waiting SYNs
  // are started afterwards.
  packet(std::move(p), out);
  startQueued(out);
}

void Dispatcher::packet(PacketPtr p, Effects* out) {
  const DecodedPacket& d = p->d;
  // Only packets sent from localIP are handled. Both the program's packets and the proxy's replies
  // carry that source address.
  if (d.SrcIP != cfg_.localIP) {
    return fail(std::move(p), NewError("ignored this packet because it is not sent from the given local IP"), out);
  }
  const Conn pc = d.Tuple();
  // Stored on the packet because startSetup, and through it the held SYN, reads the tuple from
  // p->conn.
  p->conn = pc;
  const int seg = d.SegmentFlags();
  // A SYN with none of ACK, RST or FIN. Bit 1, the direction, plays no part here.
  const bool bareSyn = (seg & kFlagSYN) && !(seg & (kFlagACK | kFlagRST | kFlagFIN));

  if (auto it = flows_.find(pc); it != flows_.end()) {  // from the program
    Flow& f = it->second;
    if (f.pending) {
      // No tracking before the translation exists; a reset gives the set-up
      // up, and the translation, when it comes, is released.
      log_->Printf("We have no TCP state for %s", pc);
      // A reset gives up the set-up without a release. No translation exists yet; if one arrives
      // later, setupDone finds no flow and sends the release itself.
      if (seg & kFlagRST) forget(pc, f, out, false);
      return;  // dropped (a retransmitted SYN, most often)
    }
    // Only a bare SYN on a TIME_WAIT tuple starts over. The old translation is released and the
    // tuple then goes through the whole set-up again.
    if (f.state == TCPState::TIME_WAIT && bareSyn) {
      forget(pc, f, out, true);  // the program reuses the tuple: a fresh connection
      return startSetup(std::move(p), out);
    }
    // The Up bit marks this segment as the program's, which the transitions and the client-close
    // rule depend on.
    track(f, pc, seg | kFlagUp);
    out->forward.push_back({std::move(p), f.xlation});
    return;
  }
  // A reply from the proxy arrives with the reversed translation as its tuple. It is tracked
  // without the Up bit and sent back as coming from the program's original destination.
  if (auto r = reverse_.find(pc); r != reverse_.end()) {  // from the proxy
    const Conn client = r->second;
    // at cannot throw: reverse_ gets an entry only once a flow has its translation, and forget
    // erases both entries together.
    Flow& f = flows_.at(client);
    track(f, client, seg);
    out->forward.push_back({std::move(p), Reverse(client)});
    return;
  }
  // An unknown tuple may only open a connection. Any other segment is reported as failed.
  if (!bareSyn) return fail(std::move(p), NewError("packet is not SYN and not in the established AddrXlate"), out);
  startSetup(std::move(p), out);
}

void Dispatcher::startSetup(PacketPtr p, Effects* out) {
  const Conn k = p->conn;
  log_->Printf("New Connection %s", k);
  auto session = lookup_->SynOwner(k);
  if (!session.ok()) {
    // Without the owner there is no proxy that may serve the connection:
    // another user's proxy must never get it.
    log_->Printf("New Connection: error getting session id for SYN: %v", session.error());
    return fail(std::move(p), Errorf("couldn't get translation for %s: no OLTCP is connected", k), out);
  }
  log_->Printf("got session id [%s] for connection %s", *session, k);
  auto proxy = proxies_->Get(*session);
  if (!proxy) return fail(std::move(p), Errorf("couldn't get translation for %s: no OLTCP is connected", k), out);
  auto q = queued_.find(*session);
  // A SYN also waits when earlier SYNs of its session are already queued, so a later SYN never
  // overtakes them even if a slot has just freed.
  const bool waitInLine = !canCall(*session) || (q != queued_.end() && !q->second.empty());
  // The queue cap is checked only for SYNs that would wait. The 4097th waiting SYN at the default
  // cap is refused and no flow is created, so the program's retransmission arrives as a new SYN.
  if (waitInLine && q != queued_.end() && q->second.size() >= cfg_.maxQueuedPerSession) {
    return fail(std::move(p), Errorf("couldn't get translation for %s: too many connections of %s being set up", k,
                                     *session),
                out);
  }
  Flow f;
  // Generations start at 1 and are never reused. Timers, queue entries and set-up answers carry
  // one to tell this flow from a later one on the same tuple.
  f.gen = nextGen_++;
  f.proxy = proxy;
  f.session = *session;
  f.lastSeen = clock_.Now();
  p->Detach();  // a slow proxy must not hold a pool buffer
  f.syn = std::move(p);
  // The deadline also covers time spent waiting in the queue, not only the call to the proxy.
  arm(cfg_.setupDeadline, Timer{TimerKind::kSetup, k, f.gen});
  Flow& stored = flows_.emplace(k, std::move(f)).first->second;
  if (waitInLine) {
    stored.queued = true;
    // The queue holds only the tuple and generation; the flow itself stays in flows_ with its SYN.
    queued_[stored.session].emplace_back(k, stored.gen);
    ++queuedTotal_;
    return;
  }
  call(k, stored, out);
}

bool Dispatcher::canCall(const std::string& session) const {
  // The global cap is checked first. A session with no entry in pendingBySession_ has no calls
  // outstanding.
  if (pending_ >= cfg_.maxPendingSetups) return false;
  auto it = pendingBySession_.find(session);
  return it == pendingBySession_.end() || it->second < cfg_.maxPendingPerSession;
}

void Dispatcher::call(const Conn& k, Flow& f, Effects* out) {
  f.queued = false;
  ++pending_;
  ++pendingBySession_[f.session];
  // The loop turns this into a translation call to the proxy, whose answer comes back through
  // SetupDone with the same gen.
  out->setups.push_back({f.gen, k, f.proxy});
}

// startQueued starts the calls of waiting SYNs that the caps now allow, each
// session's in arrival order.
void Dispatcher::startQueued(Effects* out) {
  // Both are checked because stale entries can remain in queued_ after queuedTotal_ has dropped to
  // zero.
  if (queuedTotal_ == 0 && queued_.empty()) return;
  for (auto q = queued_.begin(); q != queued_.end();) {
    auto& line = q->second;
    while (!line.empty() && canCall(q->first)) {
      auto [k, gen] = line.front();
      line.pop_front();
      auto it = flows_.find(k);
      // A stale entry is skipped without touching queuedTotal_, because setupEnded already counted
      // it out. The gen check keeps a newer flow on the same tuple from being called through an
      // old entry.
      if (it == flows_.end() || it->second.gen != gen || !it->second.queued) continue;  // given up meanwhile
      --queuedTotal_;
      call(k, it->second, out);
    }
    // Lines that are empty are erased. A line still blocked by a cap stays until a later step
    // frees a slot.
    q = line.empty() ? queued_.erase(q) : std::next(q);
  }
}

void Dispatcher::SetupDone(uint64_t gen, const Conn& client, const rpcutil::RPCConnectionPtr& proxy,
                           Result<Conn> xlation, Effects* out) {
  setupDone(gen, client, proxy, std::move(xlation), out);
  // The answer frees a call slot, so queued SYNs may start now.
  startQueued(out);
}

void Dispatcher::setupDone(uint64_t gen, const Conn& client, const rpcutil::RPCConnectionPtr& proxy,
                           Result<Conn> xlation, Effects* out) {
  auto it = flows_.find(client);
  // The answer belongs to nothing live: the flow is gone, has a newer gen, already has its
  // translation, or was never called.
  if (it == flows_.end() || it->second.gen != gen || !it->second.pending || it->second.queued) {
    // The set-up was given up (deadline, reset): give the address back.
    if (xlation.ok() && proxy) out->notices.push_back({proxy, kMethodReleaseClientAddress, client, *xlation});
    return;
  }
  Flow& f = it->second;
  const Conn& t = *xlation;
  Error err = xlation.error();
  // release is set once the proxy has handed out an address. Any later rejection must then give
  // that address back, except on a collision.
  bool release = false;
  if (!err) {
    release = true;
    // The checks run in order: virtual client address, local address, collision with a live tuple,
    // and finally the listener's owner, which must be the same session that sent the SYN.
    if (t.SrcIP != cfg_.virtualClientIP) {
      err = Errorf("got invalid virtual client IP for new connection: %v (expected %v)", IPv4Text(t.SrcIP),
                   IPv4Text(cfg_.virtualClientIP));
    } else if (t.DstIP != cfg_.localIP) {
      err = Errorf("got invalid destination IP for new connection: %v (expected %v)", IPv4Text(t.DstIP),
                   IPv4Text(cfg_.localIP));
    } else if (reverse_.count(Reverse(t)) || flows_.count(t)) {
      err = Errorf("got translation %s for new connection that collides with a live one", t);
      release = false;  // the address is the live connection's
    } else {
      auto owner = lookup_->ListenerOwner(t);
      if (!owner.ok()) {
        err = Errorf("got translation %s for new connection without a listener: %v", t, owner.error());
      } else if (*owner != f.session) {
        err = Errorf("got translation %s for new connection whose listener belongs to %s, not %s", t, *owner,
                     f.session);
      }
    }
  }
  // On error the translation is logged as the zero Conn.
  log_->Printf("NAT %s <==> %s ", client, err ? Conn{} : t);
  // The flow is known to be pending and not queued here, so this releases its call slot.
  setupEnded(f);
  // The SYN is moved out first because the flow may be erased next, and the packet is either
  // failed or forwarded.
  PacketPtr syn = std::move(f.syn);
  if (err) {
    if (release) out->notices.push_back({proxy, kMethodReleaseClientAddress, client, t});
    flows_.erase(it);
    return fail(std::move(syn), err, out);
  }
  f.pending = false;
  f.xlation = t;
  f.state = TCPState::SYN_SENT;
  f.lastSeen = clock_.Now();
  // From now on, the proxy's packets on the reversed tuple are matched by packet.
  reverse_[Reverse(t)] = client;
  // The first idle check uses idleOther. fire re-arms it with the limit of the flow's state at
  // that time.
  arm(cfg_.idleOther, Timer{TimerKind::kIdle, client, f.gen});
  out->forward.push_back({std::move(syn), t});
}

void Dispatcher::track(Flow& f, const Conn& key, int flags) {
  // Any segment counts as activity, even one that leaves the state unchanged.
  f.lastSeen = clock_.Now();
  const TCPState old = f.state;
  const TCPState next = NextState(old, flags);
  if (next == old) return;
  log_->Printf("%s: %s[%s] => %s", key, TCPStateString(old), FlagsString(flags), TCPStateString(next));
  // The program itself ends the connection with FIN or RST before any close has begun. The timer
  // records whether it was a reset, because fire treats the two differently.
  if ((old == TCPState::SYN_SENT || old == TCPState::ESTABLISHED) && (flags & kFlagUp) &&
      (flags & (kFlagFIN | kFlagRST))) {
    arm(cfg_.clientCloseWait, Timer{TimerKind::kClientClose, key, f.gen, (flags & kFlagRST) != 0});
  }
  f.state = next;
  // Armed only when the state changes into TIME_WAIT, since equal states return early above.
  if (next == TCPState::TIME_WAIT) arm(cfg_.timeWait, Timer{TimerKind::kTimeWait, key, f.gen});
}

// forget removes a connection's entries; with release, its proxy is told to
// release the translation.
void Dispatcher::forget(const Conn& client, Flow& f, Effects* out, bool release) {
  // A pending flow has no reverse entry and no translation, only its slot or queue count to give
  // back.
  if (f.pending) {
    setupEnded(f);
  } else {
    reverse_.erase(Reverse(f.xlation));
    if (release && f.proxy) out->notices.push_back({f.proxy, kMethodReleaseClientAddress, client, f.xlation});
  }
  flows_.erase(client);
  log_->Printf("%s: entries removed, %d connections tracked", client, flows_.size());
}

void Dispatcher::setupEnded(const Flow& f) {
  if (f.queued) {
    --queuedTotal_;  // its stale queue entry is skipped when reached
    return;
  }
  --pending_;
  auto it = pendingBySession_.find(f.session);
  // The entry is erased at zero, so its absence means no calls outstanding, as canCall assumes.
  if (it != pendingBySession_.end() && --it->second == 0) pendingBySession_.erase(it);
}

void Dispatcher::RunTimers(Effects* out) {
  const TimePoint now = clock_.Now();
  // Each due timer is removed before it fires. An idle timer re-armed for a later due time
  // therefore cannot repeat within this loop.
  while (!timers_.empty() && timers_.begin()->first <= now) {
    Timer t = timers_.begin()->second;
    timers_.erase(timers_.begin());
    fire(t, out);
  }
  startQueued(out);
}

void Dispatcher::fire(const Timer& t, Effects* out) {
  auto it = flows_.find(t.client);
  // The gen check drops timers of an earlier connection on the same tuple.
  if (it == flows_.end() || it->second.gen != t.gen) return;  // a timer of an earlier connection
  Flow& f = it->second;
  switch (t.kind) {
    case TimerKind::kSetup: {
      // The translation arrived in time, so the deadline has nothing to do.
      if (!f.pending) return;
      PacketPtr syn = std::move(f.syn);
      forget(t.client, f, out, false);
      fail(std::move(syn),
           Errorf("couldn't get translation for %s: the TCP proxy did not answer in time", t.client), out);
      return;
    }
    case TimerKind::kClientClose:
      // A reset always aborts. A FIN aborts only if the connection has not reached TIME_WAIT
      // within clientCloseWait.
      if (!t.reset && f.state == TCPState::TIME_WAIT) return;  // closed in good order meanwhile
      log_->Printf("%v: unilateral client shutdown", t.client);
      if (f.proxy) out->notices.push_back({f.proxy, kMethodAbortAuthentication, t.client, f.xlation});
      return;
    case TimerKind::kTimeWait:
      log_->Printf("%s: TIME_WAIT completed. Deleting", t.client);
      forget(t.client, f, out, true);
      return;
    case TimerKind::kIdle: {
      if (f.state == TCPState::TIME_WAIT) return;  // its own timer ends it
      // Example: idleOther is 2 minutes and the last segment was 60 s ago, so due is 60 s ahead.
      // The timer is queued again at exactly that time rather than a full limit from now.
      Duration limit = f.state == TCPState::ESTABLISHED ? cfg_.idleEstablished : cfg_.idleOther;
      TimePoint due = f.lastSeen + limit;
      if (due > clock_.Now()) {
        timers_.emplace(due, t);
        return;
      }
      log_->Printf("%s: idle for %ds in %s. Deleting", t.client,
                   std::chrono::duration_cast<std::chrono::seconds>(limit).count(), TCPStateString(f.state));
      forget(t.client, f, out, true);
      return;
    }
  }
}

void Dispatcher::ProxyConnected(const rpcutil::RPCConnectionPtr& conn) {
  log_->Printf("Got an RPC connection: %+v", ProxyConnRecord(conn));
  // An earlier connection of the same session is replaced and closed.
  if (auto old = proxies_->Put(conn)) old->Close();
  // The most recently connected proxy becomes the active one.
  active_ = conn;
}

void Dispatcher::ProxyClosed(const rpcutil::RPCConnectionPtr& conn) {
  log_->Printf("RPC Connection closed: %+v", ProxyConnRecord(conn));
  // A closed connection cannot serve: its session has no proxy until the next connects.
  proxies_->Remove(conn);
  conn->Close();
  // Closing the active proxy leaves none active until another is activated or connects.
  if (active_ == conn) active_ = nullptr;
}

void Dispatcher::ProxyActivated(const std::string& session) {
  // A session without a proxy leaves the active one unchanged.
  if (auto p = proxies_->Get(session)) active_ = p;
  log_->Printf("Session Activation for %s, currently active TCPProxy is %s", session, CurrentlyActiveSession());
}

void Dispatcher::ProxyDeactivated(const std::string& session) {
  auto p = proxies_->Get(session);
  // Deactivating a session clears the active proxy only if that session's proxy is the active one.
  if (p && p == active_) active_ = nullptr;
  log_->Printf("Session Deactivation for %s, currently active TCPProxy is %s", session, CurrentlyActiveSession());
}

std::string Dispatcher::CurrentlyActiveSession() const { return active_ ? active_->SessionId() : "<nil>"; }

}  // namespace ostra::oltun

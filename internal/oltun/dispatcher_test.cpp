// The dispatcher on an injected clock: a connection's whole life (set-up,
// handshake, closes from either side, resets), the checks on a proxy's
// translation, refused owners, set-up deadlines and late answers, idle
// expiry, stale timers of a reused tuple, and tables that end empty after
// many connections of every kind.
#include "internal/oltun/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <random>

#include "internal/base/format.h"
#include "internal/oltun/testpackets.h"

namespace ostra::oltun {
namespace {

using namespace std::chrono_literals;
using testing::Decoded;
using testing::kACK;
using testing::kFIN;
using testing::kPSH;
using testing::kRST;
using testing::kSYN;

// A proxy connection whose session is fixed when it is built. Call always fails. Close only sets
// `closed`, which a test reads to see that a replaced proxy was shut.
class FakeProxy final : public rpcutil::RPCConnection {
 public:
  explicit FakeProxy(std::string session) : session_(std::move(session)) {}
  Result<rpcutil::Message> Call(const std::string&, const rpcutil::Message&) override {
    return NewError("not used by the dispatcher");
  }
  void Close() override { closed = true; }
  std::string ConnID() const override { return "rpc_conn:fake"; }
  std::string SessionId() const override { return session_; }
  std::string String() const override { return "fake proxy of " + session_; }
  void Wait() override {}
  std::atomic<bool> closed{false};

 private:
  std::string session_;
};

// FakeOwners answers from tables the test fills.
class FakeOwners final : public OwnerLookup {
 public:
  // Looks up the exact tuple first and falls back to anySyn. With neither, it returns an error,
  // and a test looks for that error's text in the log.
  Result<std::string> SynOwner(const Conn& c) override {
    auto it = syn.find(c);
    if (it != syn.end()) return it->second;
    if (!anySyn.empty()) return anySyn;
    return NewError("error: found multiple PIDs for SYN packet");
  }
  // Keyed only by the translation's destination port, so in the fixture any translated tuple to
  // port 41000 belongs to uid:1001.
  Result<std::string> ListenerOwner(const Conn& t) override {
    auto it = listeners.find(t.DstPort);
    if (it == listeners.end()) return NewError("no socket listens there");
    return it->second;
  }
  std::unordered_map<Conn, std::string> syn;
  std::string anySyn;  // the owner of every SYN not in syn, when set
  std::unordered_map<uint16_t, std::string> listeners;
};

// Keeps every logged byte in `text`, so tests can search it for the dispatcher's log lines.
class LinesWriter final : public logutil::Writer {
 public:
  Error Write(std::string_view bytes) override {
    text += bytes;
    return {};
  }
  std::string text;
};

const Conn K{{100, 64, 1, 2}, 50123, {100, 64, 7, 9}, 22};
const Conn T{{100, 64, 1, 3}, 40001, {100, 64, 1, 2}, 41000};

class DispatcherTest : public ::testing::Test {
 protected:
  // Every SYN is owned by uid:1001 and port 41000 listens for uid:1001, so with alice registered
  // as that session's proxy, a default set-up goes to alice. disp is declared last, so the owners,
  // the proxy table and the logger it is built with already exist.
  DispatcherTest()
      : clock(TimePoint{} + 1000h),
        lines(std::make_shared<LinesWriter>()),
        proxies(std::make_shared<ProxyTable>()),
        alice(std::make_shared<FakeProxy>("uid:1001")),
        bob(std::make_shared<FakeProxy>("uid:1002")),
        disp(DispatcherConfig{}, clock, &owners, proxies, std::make_shared<logutil::Logger>(lines, "", 0)) {
    owners.anySyn = "uid:1001";
    owners.listeners[41000] = "uid:1001";
    disp.ProxyConnected(alice);
  }

  // Step runs one packet and returns its effects.
  Effects Step(const Conn& c, uint8_t flags, const std::string& payload = "") {
    Effects e;
    disp.Packet(Decoded(c, flags, payload), &e);
    return e;
  }
  // Time moves only here: the fake clock is advanced, then every timer now due runs into a fresh
  // Effects.
  Effects Advance(Duration d) {
    clock.Advance(d);
    Effects e;
    disp.RunTimers(&e);
    return e;
  }
  // Open sets up k with translation t and answers the handshake.
  void Open(const Conn& k, const Conn& t) {
    Effects e = Step(k, kSYN);
    ASSERT_EQ(e.setups.size(), 1u);
    Effects done;
    disp.SetupDone(e.setups[0].gen, k, e.setups[0].proxy, t, &done);
    ASSERT_EQ(done.forward.size(), 1u) << (done.failed.empty() ? "" : done.failed[0].err.Text());
    Step(Reverse(t), kSYN | kACK);
    Step(k, kACK);
    ASSERT_EQ(disp.StateOf(k), TCPState::ESTABLISHED);
  }
  // Both tables must be empty, so a test also checks that no reverse entry outlives its
  // connection.
  void ExpectEmpty() {
    EXPECT_EQ(disp.Connections(), 0u);
    EXPECT_EQ(disp.ReverseEntries(), 0u);
  }

  FakeClock clock;
  std::shared_ptr<LinesWriter> lines;
  FakeOwners owners;
  std::shared_ptr<ProxyTable> proxies;
  std::shared_ptr<FakeProxy> alice, bob;
  Dispatcher disp;
};

TEST_F(DispatcherTest, ConnectionIsTranslatedBothWaysAndReleasedAfterTimeWait) {
  Effects e = Step(K, kSYN);
  ASSERT_EQ(e.setups.size(), 1u);
  EXPECT_EQ(e.setups[0].client, K);
  EXPECT_EQ(e.setups[0].proxy, alice);
  EXPECT_TRUE(e.forward.empty());
  // A retransmitted SYN meanwhile is dropped without a second request.
  Effects again = Step(K, kSYN);
  EXPECT_TRUE(again.setups.empty() && again.forward.empty() && again.failed.empty());

  Effects done;
  disp.SetupDone(e.setups[0].gen, K, alice, T, &done);
  ASSERT_EQ(done.forward.size(), 1u);
  EXPECT_EQ(done.forward[0].xlation, T);
  EXPECT_EQ(done.forward[0].packet->conn, K);

  // The proxy's SYN|ACK arrives on the reversed translation. It is matched back to K and forwarded
  // with Reverse(K), towards the program.
  Effects synack = Step(Reverse(T), kSYN | kACK);
  ASSERT_EQ(synack.forward.size(), 1u);
  EXPECT_EQ(synack.forward[0].xlation, Reverse(K));
  EXPECT_EQ(disp.StateOf(K), TCPState::ESTABLISHED);
  EXPECT_NE(lines->text.find("100.64.1.2:50123 -> 100.64.7.9:22: SYN_SENT[DN SYN ACK] => ESTABLISHED"),
            std::string::npos)
      << lines->text;
  // A SYN seen after the set-up is forwarded with the translation.
  Effects late = Step(K, kSYN);
  ASSERT_EQ(late.forward.size(), 1u);
  EXPECT_EQ(late.forward[0].xlation, T);

  EXPECT_EQ(Step(K, kACK | kPSH, "hello").forward.size(), 1u);
  Step(K, kFIN | kACK);
  EXPECT_EQ(disp.StateOf(K), TCPState::FIN_WAIT_1);
  Step(Reverse(T), kFIN | kACK);
  EXPECT_EQ(disp.StateOf(K), TCPState::TIME_WAIT);
  // No abort notice follows the program's orderly close. The release comes when TIME_WAIT ends: 3
  // + 26 + 1 = 30 s after it was entered.
  EXPECT_TRUE(Advance(3s).notices.empty()) << "an orderly close within 3 s is no abort";
  EXPECT_TRUE(Advance(26s).notices.empty());
  Effects expiry = Advance(1s);
  ASSERT_EQ(expiry.notices.size(), 1u);
  EXPECT_EQ(expiry.notices[0].method, kMethodReleaseClientAddress);
  EXPECT_EQ(expiry.notices[0].xlation, T);
  EXPECT_EQ(expiry.notices[0].proxy, alice);
  ExpectEmpty();

  // Once released, the tuple has no entry, so a plain ACK is refused rather than forwarded.
  Effects stale = Step(K, kACK);
  ASSERT_EQ(stale.failed.size(), 1u);
  EXPECT_EQ(stale.failed[0].err.Text(), "packet is not SYN and not in the established AddrXlate");
}

// Each case reuses K and T. ExpectEmpty at the end of one case is what lets the next case's SYN
// start a fresh set-up.
TEST_F(DispatcherTest, EarlyCloseOrResetByTheProgramAbortsAfterThreeSeconds) {
  struct Case {
    const char* name;
    uint8_t flags;
    bool established;
  } cases[] = {{"FIN in ESTABLISHED", kFIN | kACK, true}, {"RST in ESTABLISHED", kRST, true}, {"RST in SYN_SENT", kRST, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.established) {
      Open(K, T);
    } else {
      // The set-up is answered, but no SYN|ACK follows, so the connection is still SYN_SENT when
      // the reset comes.
      Effects e = Step(K, kSYN);
      Effects done;
      disp.SetupDone(e.setups[0].gen, K, alice, T, &done);
    }
    Step(K, c.flags);
    EXPECT_TRUE(Advance(2s).notices.empty());
    Effects abort = Advance(1s);
    ASSERT_EQ(abort.notices.size(), 1u);
    EXPECT_EQ(abort.notices[0].method, kMethodAbortAuthentication);
    EXPECT_EQ(abort.notices[0].xlation, T);
    // A reset puts the connection in TIME_WAIT, whose release falls 30 s after it, well inside 3 +
    // 60 s. The FIN case is only half closed and gets no release here.
    Effects rest = Advance(60s);
    if (c.flags & kRST) {
      ASSERT_EQ(rest.notices.size(), 1u);
      EXPECT_EQ(rest.notices[0].method, kMethodReleaseClientAddress);
    }
    Advance(10min);  // the FIN case: idle expiry of the half-closed connection
    ExpectEmpty();
  }
}

// The proxy's FIN goes first, through CLOSE_WAIT and LAST_ACK to TIME_WAIT. The 31 s then hold
// only the release and never an abort notice.
TEST_F(DispatcherTest, ProxyClosingFirstNeverAborts) {
  Open(K, T);
  Step(Reverse(T), kFIN | kACK);
  EXPECT_EQ(disp.StateOf(K), TCPState::CLOSE_WAIT);
  Step(K, kFIN | kACK);
  EXPECT_EQ(disp.StateOf(K), TCPState::LAST_ACK);
  Step(Reverse(T), kACK);
  EXPECT_EQ(disp.StateOf(K), TCPState::TIME_WAIT);
  Effects all = Advance(31s);
  ASSERT_EQ(all.notices.size(), 1u);
  EXPECT_EQ(all.notices[0].method, kMethodReleaseClientAddress);
  ExpectEmpty();
}

TEST_F(DispatcherTest, BadTranslationsAreRefusedAndTheSynDropped) {
  // Port 41001 belongs to another user, which makes the third case an owner mismatch.
  owners.listeners[41001] = "uid:1002";
  Open(Conn{{100, 64, 1, 2}, 50000, {100, 64, 9, 9}, 80}, Conn{{100, 64, 1, 3}, 777, {100, 64, 1, 2}, 41000});
  struct Case {
    Conn t;
    std::string err;
    bool released;
  } cases[] = {
      {Conn{{100, 64, 1, 9}, 40001, {100, 64, 1, 2}, 41000},
       "got invalid virtual client IP for new connection: 100.64.1.9 (expected 100.64.1.3)", true},
      {Conn{{100, 64, 1, 3}, 40001, {10, 0, 0, 1}, 41000},
       "got invalid destination IP for new connection: 10.0.0.1 (expected 100.64.1.2)", true},
      {Conn{{100, 64, 1, 3}, 40001, {100, 64, 1, 2}, 41001},
       "got translation 100.64.1.3:40001 -> 100.64.1.2:41001 for new connection whose listener belongs to uid:1002, "
       "not uid:1001",
       true},
      {Conn{{100, 64, 1, 3}, 40001, {100, 64, 1, 2}, 9},
       "got translation 100.64.1.3:40001 -> 100.64.1.2:9 for new connection without a listener: no socket listens there",
       true},
      {Conn{{100, 64, 1, 3}, 777, {100, 64, 1, 2}, 41000},
       "got translation 100.64.1.3:777 -> 100.64.1.2:41000 for new connection that collides with a live one", false},
  };
  // Each refused answer drops K's SYN and its entry, so the next iteration's SYN starts a new
  // set-up. The colliding translation is the live connection's own, and no release notice is sent
  // for it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    Effects e = Step(K, kSYN);
    ASSERT_EQ(e.setups.size(), 1u);
    Effects done;
    disp.SetupDone(e.setups[0].gen, K, alice, c.t, &done);
    EXPECT_TRUE(done.forward.empty());
    ASSERT_EQ(done.failed.size(), 1u);
    EXPECT_EQ(done.failed[0].err.Text(), c.err);
    EXPECT_EQ(done.failed[0].packet->conn, K);
    EXPECT_EQ(done.notices.size(), c.released ? 1u : 0u);
    EXPECT_EQ(disp.Connections(), 1u) << "only the earlier live connection remains";
  }
  // A failed call to the proxy gives its error; the next SYN starts over.
  Effects e = Step(K, kSYN);
  Effects done;
  disp.SetupDone(e.setups[0].gen, K, alice, Result<Conn>(NewError("there was problem getting a translation")), &done);
  ASSERT_EQ(done.failed.size(), 1u);
  EXPECT_EQ(Step(K, kSYN).setups.size(), 1u);
}

// bob is the active session, yet K's owner is uid:1001, so the set-up goes to alice. A set-up is
// routed by owner, not by which proxy is active.
TEST_F(DispatcherTest, AConnectionGoesOnlyToItsOwnersProxy) {
  disp.ProxyConnected(bob);  // bob connected last and is active
  EXPECT_EQ(disp.CurrentlyActiveSession(), "uid:1002");
  Effects e = Step(K, kSYN);
  ASSERT_EQ(e.setups.size(), 1u);
  EXPECT_EQ(e.setups[0].proxy, alice);

  // An owner without a proxy is refused, whoever is active.
  const Conn carol{{100, 64, 1, 2}, 50200, {100, 64, 7, 9}, 22};
  owners.syn[carol] = "uid:1003";
  Effects refused = Step(carol, kSYN);
  EXPECT_TRUE(refused.setups.empty());
  ASSERT_EQ(refused.failed.size(), 1u);
  EXPECT_EQ(refused.failed[0].err.Text(),
            "couldn't get translation for 100.64.1.2:50200 -> 100.64.7.9:22: no OLTCP is connected");
  // So is a SYN whose owner cannot be found.
  owners.anySyn.clear();
  Effects unknown = Step(Conn{{100, 64, 1, 2}, 50300, {100, 64, 7, 9}, 22}, kSYN);
  EXPECT_TRUE(unknown.setups.empty());
  EXPECT_EQ(unknown.failed.size(), 1u);
  EXPECT_NE(lines->text.find("New Connection: error getting session id for SYN: error: found multiple PIDs"),
            std::string::npos);
}

// Replacing alice closes her connection. Her late close report is ignored, because the table no
// longer holds her. Closing alice2 empties the entry, so a SYN finds no proxy.
TEST_F(DispatcherTest, ASecondProxyOfASessionReplacesTheFirst) {
  auto alice2 = std::make_shared<FakeProxy>("uid:1001");
  disp.ProxyConnected(alice2);
  EXPECT_TRUE(alice->closed);
  EXPECT_EQ(proxies->Get("uid:1001"), alice2);
  disp.ProxyClosed(alice);  // the old one's watcher reports late: nothing changes
  EXPECT_EQ(proxies->Get("uid:1001"), alice2);
  disp.ProxyDeactivated("uid:1001");
  EXPECT_EQ(disp.CurrentlyActiveSession(), "<nil>");
  disp.ProxyActivated("uid:1001");
  EXPECT_EQ(disp.CurrentlyActiveSession(), "uid:1001");
  disp.ProxyClosed(alice2);
  EXPECT_EQ(proxies->Get("uid:1001"), nullptr);
  EXPECT_EQ(disp.CurrentlyActiveSession(), "<nil>");
  ASSERT_EQ(Step(K, kSYN).failed.size(), 1u);
}

// The set-up deadline is 5 s. After it, the entry is gone, and an answer that arrives later gets
// only a release notice.
TEST_F(DispatcherTest, UnansweredOrAbandonedSetupsEndAndLateAnswersAreReleased) {
  Effects e = Step(K, kSYN);
  Effects timeout = Advance(5s);
  ASSERT_EQ(timeout.failed.size(), 1u);
  EXPECT_EQ(timeout.failed[0].err.Text(),
            "couldn't get translation for 100.64.1.2:50123 -> 100.64.7.9:22: the TCP proxy did not answer in time");
  ExpectEmpty();
  Effects late;
  disp.SetupDone(e.setups[0].gen, K, alice, T, &late);
  ASSERT_EQ(late.notices.size(), 1u);
  EXPECT_EQ(late.notices[0].method, kMethodReleaseClientAddress);
  EXPECT_TRUE(late.forward.empty());

  // The program resets before the answer: no tracking, the answer is released.
  Effects e2 = Step(K, kSYN);
  EXPECT_TRUE(Step(K, kRST | kACK).forward.empty());
  ExpectEmpty();
  // A new SYN of the same tuple is a new set-up; the old answer does not complete it.
  Effects e3 = Step(K, kSYN);
  ASSERT_EQ(e3.setups.size(), 1u);
  Effects old;
  // e2's generation is stale now that e3 has started a new set-up for K. Its answer is therefore
  // only released, while e3's own answer is forwarded.
  disp.SetupDone(e2.setups[0].gen, K, alice, T, &old);
  EXPECT_TRUE(old.forward.empty());
  EXPECT_EQ(old.notices.size(), 1u);
  Effects cur;
  disp.SetupDone(e3.setups[0].gen, K, alice, T, &cur);
  EXPECT_EQ(cur.forward.size(), 1u);
}

// The first 16 of the 40 SYNs get calls and the rest wait. bob's SYN still gets a call at once,
// because the cap counts per session. After 5 s both pending and waiting set-ups have expired.
TEST_F(DispatcherTest, OneUsersUnansweredSetupsDoNotHoldUpAnother) {
  disp.ProxyConnected(bob);
  for (int i = 0; i < 40; ++i) Step(Conn{{100, 64, 1, 2}, static_cast<uint16_t>(30000 + i), {100, 64, 7, 9}, 22}, kSYN);
  EXPECT_EQ(disp.PendingSetups(), 16u);
  const Conn bobs{{100, 64, 1, 2}, 60000, {100, 64, 7, 9}, 22};
  owners.syn[bobs] = "uid:1002";
  Effects e = Step(bobs, kSYN);
  ASSERT_EQ(e.setups.size(), 1u);
  EXPECT_EQ(e.setups[0].proxy, bob);
  Advance(5s);
  EXPECT_EQ(disp.PendingSetups(), 0u);
  ExpectEmpty();
}

// A burst of SYNs from one user: past the calls one proxy may have
// outstanding, the SYNs wait in line instead of failing, every connection gets
// through, and once they are closed every translation is released.
TEST_F(DispatcherTest, ABurstOfSetupsWaitsInLineAndEveryConnectionGetsThroughAndIsReleased) {
  constexpr int kBurst = 2000;
  auto client = [](int i) { return Conn{{100, 64, 1, 2}, static_cast<uint16_t>(10000 + i), {100, 64, 7, 9}, 22}; };
  auto xlation = [](const Conn& k) { return Conn{{100, 64, 1, 3}, k.SrcPort, {100, 64, 1, 2}, 41000}; };
  std::deque<Effects::Setup> calls;
  size_t forwarded = 0, failed = 0;
  auto take = [&](Effects& e) {
    for (auto& s : e.setups) calls.push_back(s);
    forwarded += e.forward.size();
    failed += e.failed.size();
  };
  for (int i = 0; i < kBurst; ++i) {
    Effects e = Step(client(i), kSYN);
    take(e);
  }
  EXPECT_EQ(calls.size(), 16u) << "calls outstanding to one proxy stay capped";
  EXPECT_EQ(disp.QueuedSetups(), static_cast<size_t>(kBurst - 16));
  EXPECT_EQ(failed, 0u);
  // The proxy answers one call at a time, each answer starting a waiting one.
  while (!calls.empty()) {
    EXPECT_LE(disp.PendingSetups(), 16u);
    auto s = calls.front();
    calls.pop_front();
    Effects d;
    disp.SetupDone(s.gen, s.client, s.proxy, xlation(s.client), &d);
    take(d);
  }
  EXPECT_EQ(forwarded, static_cast<size_t>(kBurst));
  EXPECT_EQ(failed, 0u);
  EXPECT_EQ(disp.QueuedSetups(), 0u);
  EXPECT_EQ(disp.PendingSetups(), 0u);
  // Resetting all of them gives one abort notice each at 3 s and one release each when TIME_WAIT
  // ends, 30 s after the reset.
  for (int i = 0; i < kBurst; ++i) Step(client(i), kRST);
  Effects aborts = Advance(3s), released = Advance(30s);
  EXPECT_EQ(aborts.notices.size(), static_cast<size_t>(kBurst));
  ASSERT_EQ(released.notices.size(), static_cast<size_t>(kBurst));
  for (auto& n : released.notices) EXPECT_EQ(n.method, kMethodReleaseClientAddress);
  ExpectEmpty();
}

// One call in flight and two waiting per session. d shares the fixture's proxy table, where disp
// registered alice, so d finds a proxy for uid:1001 without its own ProxyConnected.
TEST_F(DispatcherTest, WaitingSetupsThatAreResetOrExpireAreNeverCalledAndTheLineIsBounded) {
  DispatcherConfig cfg;
  cfg.maxPendingPerSession = 1;
  cfg.maxQueuedPerSession = 2;
  Dispatcher d(cfg, clock, &owners, proxies, std::make_shared<logutil::Logger>(lines, "", 0));
  auto conn = [](uint16_t port) { return Conn{{100, 64, 1, 2}, port, {100, 64, 7, 9}, 22}; };
  auto step = [&](const Conn& c, uint8_t flags) {
    Effects e;
    d.Packet(Decoded(c, flags), &e);
    return e;
  };
  Effects first = step(conn(1), kSYN);
  ASSERT_EQ(first.setups.size(), 1u);
  EXPECT_TRUE(step(conn(2), kSYN).setups.empty());  // waits
  EXPECT_TRUE(step(conn(3), kSYN).setups.empty());  // waits
  Effects full = step(conn(4), kSYN);
  ASSERT_EQ(full.failed.size(), 1u) << "the line is full: refused, the program retries";
  EXPECT_EQ(full.failed[0].err.Text(),
            "couldn't get translation for 100.64.1.2:4 -> 100.64.7.9:22: too many connections of uid:1001 being set "
            "up");
  // A waiting set-up that is reset leaves the line at once, so the count of waiting set-ups drops
  // from 2 to 1.
  step(conn(2), kRST);  // the program gives up while waiting
  EXPECT_EQ(d.QueuedSetups(), 1u);
  // The first answer frees the slot: the reset one is skipped, the next is called.
  Effects done;
  d.SetupDone(first.setups[0].gen, conn(1), alice, Conn{{100, 64, 1, 3}, 40001, {100, 64, 1, 2}, 41000}, &done);
  ASSERT_EQ(done.setups.size(), 1u);
  EXPECT_EQ(done.setups[0].client, conn(3));
  // A waiting SYN whose deadline passes fails without a call.
  EXPECT_TRUE(step(conn(5), kSYN).setups.empty());
  clock.Advance(5s);
  Effects expired;
  d.RunTimers(&expired);
  EXPECT_TRUE(expired.setups.empty());
  EXPECT_EQ(expired.failed.size(), 2u);  // conn(3)'s call and conn(5) in line
  EXPECT_EQ(d.QueuedSetups(), 0u);
  EXPECT_EQ(d.PendingSetups(), 0u);
}

// While the set-up is pending there is no TCP state yet, and the retransmitted SYN logs exactly
// that.
TEST_F(DispatcherTest, SegmentsOfAConnectionBeingSetUpHaveNoTCPState) {
  Step(K, kSYN);
  Step(K, kSYN);  // retransmitted while the proxy has not answered
  EXPECT_NE(lines->text.find("We have no TCP state for 100.64.1.2:50123 -> 100.64.7.9:22\n"), std::string::npos)
      << lines->text;
}

// With `%+v` the record prints its field names ID and Session. With `%v` it prints only the
// values.
TEST(ProxyConnRecord, PrintsAsARecordWithFieldNames) {
  auto p = std::make_shared<FakeProxy>("uid:1001");
  EXPECT_EQ(Sprintf("%+v", ProxyConnRecord(p)), "{ID:rpc_conn:fake Session:uid:1001}");
  EXPECT_EQ(Sprintf("%v", ProxyConnRecord(p)), "{rpc_conn:fake uid:1001}");
}

// The RST at time 0 schedules the abort at 3 s, which fires during the first 10 s, and the release
// at 30 s. The fresh SYN at 10 s releases T at once. The 25 s advance reaches 35 s, past the old
// 30 s timer, which must leave the new connection alone.
TEST_F(DispatcherTest, ABareSynInTimeWaitStartsAFreshConnectionThatOldTimersLeaveAlone) {
  Open(K, T);
  Step(K, kRST);  // TIME_WAIT, abort in 3 s, expiry in 30 s
  Advance(10s);
  Effects fresh = Step(K, kSYN);
  ASSERT_EQ(fresh.setups.size(), 1u);
  ASSERT_EQ(fresh.notices.size(), 1u);  // the old translation is released at once
  Effects done;
  const Conn T2{{100, 64, 1, 3}, 40002, {100, 64, 1, 2}, 41000};
  disp.SetupDone(fresh.setups[0].gen, K, alice, T2, &done);
  ASSERT_EQ(done.forward.size(), 1u);
  Step(Reverse(T2), kSYN | kACK);
  Effects later = Advance(25s);  // the old connection's TIME_WAIT timer falls due here
  EXPECT_TRUE(later.notices.empty());
  EXPECT_EQ(disp.StateOf(K), TCPState::ESTABLISHED);
  Effects data = Step(K, kACK | kPSH, "x");
  ASSERT_EQ(data.forward.size(), 1u);
  EXPECT_EQ(data.forward[0].xlation, T2);
}

// K2's proxy never answers the SYN, so it stays SYN_SENT and expires within 2 min. K receives data
// every day for ten days and stays, so its idle limit is above a day. Five quiet days then expire
// it.
TEST_F(DispatcherTest, IdleConnectionsExpireAndBusyOnesStay) {
  Open(K, T);
  const Conn K2{{100, 64, 1, 2}, 50124, {100, 64, 7, 9}, 22};
  const Conn T2{{100, 64, 1, 3}, 40002, {100, 64, 1, 2}, 41000};
  Effects e = Step(K2, kSYN);
  Effects done;
  disp.SetupDone(e.setups[0].gen, K2, alice, T2, &done);  // never answered by the proxy: stays SYN_SENT
  Effects two = Advance(2min);
  ASSERT_EQ(two.notices.size(), 1u);
  EXPECT_EQ(two.notices[0].xlation, T2);
  EXPECT_EQ(disp.Connections(), 1u);
  for (int day = 0; day < 10; ++day) {
    Advance(24h);
    Step(K, kACK | kPSH, "keepalive");
  }
  EXPECT_EQ(disp.Connections(), 1u);
  Effects quiet = Advance(5 * 24h);
  ASSERT_EQ(quiet.notices.size(), 1u);
  EXPECT_EQ(quiet.notices[0].xlation, T);
  ExpectEmpty();
}

// The fixed seed makes the mix repeatable. i % 5 follows from i % 700, so tuples repeat every 700
// iterations. A SYN on a tuple still in use gets no call and is skipped. Each translation's port
// is 1 + i, so translations never repeat.
TEST_F(DispatcherTest, TablesAreEmptyAfterManyConnectionsOfEveryKind) {
  std::mt19937 rng(7);
  std::map<uint64_t, std::pair<Conn, Conn>> waiting;  // set-ups the "proxy" answers late or never
  for (int i = 0; i < 2000; ++i) {
    const Conn k{{100, 64, 1, 2}, static_cast<uint16_t>(20000 + i % 700), {100, 64, 7, static_cast<uint8_t>(i % 5)}, 22};
    const Conn t{{100, 64, 1, 3}, static_cast<uint16_t>(1 + i), {100, 64, 1, 2}, 41000};
    Effects e = Step(k, kSYN);
    if (e.setups.empty()) continue;  // a tuple still in use
    const uint64_t gen = e.setups[0].gen;
    switch (rng() % 6) {
      case 0: waiting[gen] = {k, t}; break;  // never answered (or too late)
      case 1: Step(k, kRST); waiting[gen] = {k, t}; break;  // reset mid-set-up
      default: {
        Effects d;
        disp.SetupDone(gen, k, alice, t, &d);
        switch (rng() % 4) {
          case 0: Step(k, kRST); break;
          case 1: Step(Reverse(t), kSYN | kACK); Step(k, kFIN | kACK); Step(Reverse(t), kFIN | kACK); break;
          case 2: Step(Reverse(t), kSYN | kACK); Step(Reverse(t), kRST); break;
          default: Step(Reverse(t), kSYN | kACK); break;  // goes quiet
        }
      }
    }
    if (i % 50 == 0) Advance(1s);
    // Held-back answers are delivered every 97 iterations, often after their set-up has ended.
    // They must then only be released, not tracked. Six days at the end outlast every idle limit
    // used above.
    if (i % 97 == 0) {
      for (auto& [g, kt] : waiting) {
        Effects d;
        disp.SetupDone(g, kt.first, alice, kt.second, &d);
      }
      waiting.clear();
    }
  }
  Advance(6 * 24h);
  ExpectEmpty();
  EXPECT_EQ(disp.Timers(), 0u);
}

// kFlagUp marks a segment from the program's side. That is why ESTABLISHED goes to CLOSE_WAIT on
// the proxy's FIN|ACK but to FIN_WAIT_1 on the program's.
TEST(StateTable, TransitionsOfTheDesignAndItsCompletion) {
  using S = TCPState;
  struct Case {
    S from;
    int flags;
    S to;
  } cases[] = {
      {S::SYN_SENT, kFlagSYN | kFlagACK, S::ESTABLISHED},
      {S::SYN_SENT, kFlagUp | kFlagSYN, S::SYN_SENT},
      {S::SYN_SENT, kFlagUp | kFlagFIN, S::SYN_SENT},
      {S::SYN_SENT, kFlagUp | kFlagRST, S::TIME_WAIT},
      {S::ESTABLISHED, kFlagFIN | kFlagACK, S::CLOSE_WAIT},
      {S::ESTABLISHED, kFlagUp | kFlagFIN | kFlagACK, S::FIN_WAIT_1},
      {S::CLOSE_WAIT, kFlagUp | kFlagFIN | kFlagACK, S::LAST_ACK},
      {S::LAST_ACK, kFlagACK, S::TIME_WAIT},
      {S::LAST_ACK, kFlagFIN | kFlagACK, S::LAST_ACK},
      {S::FIN_WAIT_1, kFlagACK, S::FIN_WAIT_2},
      {S::FIN_WAIT_1, kFlagFIN, S::CLOSING},
      {S::FIN_WAIT_1, kFlagFIN | kFlagACK, S::TIME_WAIT},
      {S::FIN_WAIT_2, kFlagFIN | kFlagACK, S::TIME_WAIT},
      {S::CLOSING, kFlagACK, S::TIME_WAIT},
      {S::TIME_WAIT, kFlagSYN, S::TIME_WAIT},
      {S::ESTABLISHED, kFlagRST | kFlagACK, S::TIME_WAIT},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextState(c.from, c.flags), c.to) << TCPStateString(c.from) << "[" << FlagsString(c.flags) << "]";
  }
}

}  // namespace
}  // namespace ostra::oltun

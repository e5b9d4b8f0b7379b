// The tunnel against a scripted relay that misbehaves: acknowledgements that
// reopen the flow-control window a little at a time, a relay that never
// answers a dial, a relay that goes silent, re-dials in a row, one huge
// incoming message, and a relay that keeps acknowledging bytes never sent.
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/base/format.h"
#include "internal/websockets/tunnel.h"
#include "internal/websockets/tunnel_test_util.h"
#include "tests/support/loopback.h"

namespace ostra::websockets {
namespace {

using namespace testing;
using Steady = std::chrono::steady_clock;

class TunnelFaultsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = websocket::testutil::MakeTestCA().release();
    websocket::testutil::InstallWatchdog(180);
  }
  TunnelOptions Options(Clock* clock = nullptr) { return TrustingOptions(ca_->root_pem, clock); }
  std::shared_ptr<Tunnel> NewDialled(const std::string& url, Clock* clock = nullptr,
                                     logutil::LoggerPtr logger = logutil::DiscardLogger()) {
    auto t = Tunnel::NewTunnel(logger, Options(clock));
    Error err = t->Dial(url, {}, "S1");
    EXPECT_FALSE(err) << err.Text();
    return t;
  }
  static websocket::testutil::TestCA* ca_;
};
websocket::testutil::TestCA* TunnelFaultsTest::ca_ = nullptr;

// The relay acknowledges only a few KiB each time the tunnel has filled its
// window, so every reopening happens with held local data (and at the end
// with the local end of input held too): every byte must arrive once, in
// order, before the negative acknowledgement.
TEST_F(TunnelFaultsTest, PartialAcknowledgementsAtTheWindowEdgeLoseNoByte) {
  ScriptRelay relay(ca_->server_ctx);
  auto t = NewDialled(relay.URL());
  auto rc = relay.Next();
  ASSERT_NE(rc, nullptr);
  // A stalled exchange fails the test instead of hanging it.
  rc->stream->SetWaitLimit(websocket::WaitLimit{Steady::now() + std::chrono::seconds(60), nullptr});
  LocalEnd local;
  Running run(t, local.pipe);
  const std::string data = Pattern(kFlowControlHigh + (5 << 20) + 12345, 11);
  std::thread writer([&] {
    local.WriteAll(data);
    local.CloseWrite();
  });
  std::string got;
  uint64_t acked = 0;
  int partial_acks = 0;
  // The relay's side; a failure cancels the tunnel so that the writer ends.
  auto relay_side = [&] {
    for (;;) {
      if (got.size() - acked >= kFlowControlHigh) {
        // Reopen the window by a few KiB only: never a whole message.
        uint64_t step = 1000 + (static_cast<uint64_t>(partial_acks) * 7919) % 40000;
        acked = got.size() - kFlowControlHigh + step;
        ++partial_acks;
        ASSERT_FALSE(rc->Send(static_cast<uint32_t>(acked & 0xFFFFFF)));
      }
      auto [type, msg] = rc->Recv();
      ASSERT_EQ(type, websocket::kBinaryMessage) << msg << " after " << got.size() << " bytes";
      if (HeaderOf(msg) == 0xFFFFFFFFu) return;
      ASSERT_LE(got.size() + msg.size() - 4, data.size());
      ASSERT_TRUE(std::equal(msg.begin() + 4, msg.end(), data.begin() + static_cast<ptrdiff_t>(got.size())))
          << "bytes differ in the message starting at stream offset " << got.size();
      got.append(msg, 4);
    }
  };
  relay_side();
  if (::testing::Test::HasFatalFailure()) t->Cancel();
  writer.join();
  EXPECT_EQ(got.size(), data.size()) << "the negative acknowledgement came before the tail";
  EXPECT_TRUE(got == data);
  EXPECT_GE(partial_acks, 50);
  ASSERT_FALSE(rc->Send(static_cast<uint32_t>(got.size() & 0xFFFFFF)));
  ASSERT_FALSE(rc->Send(0xFFFFFFFFu));
  std::thread drain([&] { local.ReadAll(); });
  ASSERT_TRUE(run.Wait());
  drain.join();
  EXPECT_FALSE(run.result) << run.result.Text();
  EXPECT_EQ(t->AckedSent(), data.size());
}

// A relay address that accepts TCP and never answers: the first dial fails
// by its deadline, and Cancel interrupts a dial that would wait far longer.
TEST_F(TunnelFaultsTest, DialToASilentRelayHasADeadlineAndCancelInterruptsIt) {
  ostra::testing::LoopbackListener silent = ostra::testing::ListenLoopback();
  ASSERT_GE(silent.fd, 0);
  const std::string url = Sprintf("wss://127.0.0.1:%d/connect", silent.port);

  TunnelOptions quick = Options();
  quick.dial_timeout = std::chrono::milliseconds(300);
  auto t = Tunnel::NewTunnel(logutil::DiscardLogger(), quick);
  auto start = Steady::now();
  Error err = t->Dial(url, {}, "S1");
  auto took = Steady::now() - start;
  EXPECT_TRUE(Is(err, websocket::ErrTimeout)) << err.Text();
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(5));

  TunnelOptions slow = Options();
  slow.dial_timeout = std::chrono::minutes(10);
  auto t2 = Tunnel::NewTunnel(logutil::DiscardLogger(), slow);
  auto ended = MakeChan<Error>(1);
  std::thread dialer([&] { ended->Send(t2->Dial(url, {}, "S1")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  t2->Cancel();
  std::optional<Error> result;
  std::optional<TimePoint> expired;
  Selected sel = Select({OnRecv(ended, &result), OnRecv(RealClock().After(std::chrono::seconds(5)), &expired)});
  ASSERT_EQ(sel.index, 0) << "Cancel did not interrupt the dial";
  dialer.join();
  EXPECT_TRUE(Is(*result, websocket::ErrInterrupted)) << result->Text();
  ::close(silent.fd);
}

// A re-dial whose upgrade is never answered is interrupted by Cancel.
TEST_F(TunnelFaultsTest, CancelInterruptsAHangingRedial) {
  FastClock clock;
  auto hold = MakeChan<Unit>(0);
  ScriptRelay relay(ca_->server_ctx, [hold](const Request&, int index) {
    if (index > 0) hold->Recv();  // answers only when the test ends
    return 101;
  });
  struct Release {
    ChanPtr<Unit> hold;
    ~Release() { hold->Close(); }
  } release{hold};
  auto t = NewDialled(relay.URL(), &clock);
  auto rc = relay.Next();
  ASSERT_NE(rc, nullptr);
  LocalEnd local;
  Running run(t, local.pipe);
  rc->stream->Close();
  ASSERT_TRUE(Eventually([&] { return relay.Accepted() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  t->Cancel();
  bool ended = run.Wait(std::chrono::seconds(5));
  if (!ended) hold->Close();  // lets the old code's dial return, so the test ends
  ASSERT_TRUE(ended) << "Cancel did not interrupt the re-dial";
  EXPECT_EQ(run.result.Text(), "shutdown cleanly");
  // The held upgrade now completes on the relay's side; take it, so that the
  // relay can release it when it goes away.
  hold->Close();
  EXPECT_NE(relay.Next(), nullptr);
}

// Pings that bring no answer for three ping intervals: the connection is
// dead and is dialled again. A relay that answers its pings keeps it.
TEST_F(TunnelFaultsTest, SilentRelayIsFoundDeadAndDialledAgain) {
  CountingClock clock;
  LogCapture log;
  ScriptRelay relay(ca_->server_ctx);
  auto t = NewDialled(relay.URL(), &clock, log.logger);
  t->SetPingInterval(std::chrono::seconds(10));
  auto rc = relay.Next();
  ASSERT_NE(rc, nullptr);
  rc->ws->SetPingHandler([](std::string_view) { return Error(); });  // silent: no pongs
  std::thread silent_reader([&] { rc->Recv(); });
  LocalEnd local;
  std::thread local_reader([&] { local.ReadAll(); });
  Running run(t, local.pipe);
  // Advance one second at a time; a back-off pause is advanced when it appears.
  size_t pauses_done = 0;
  auto advance = [&] {
    ASSERT_TRUE(Eventually([&] { return clock.fake.PendingTimers() >= 1; }));
    if (clock.Pauses().size() > pauses_done) {
      clock.fake.Advance(clock.Pauses()[pauses_done++]);
    } else {
      clock.fake.Advance(std::chrono::seconds(1));
    }
  };
  for (int second = 1; second < 30; ++second) advance();
  EXPECT_EQ(relay.Accepted(), 1) << "re-dialled before three ping intervals without input";
  advance();  // 30 s without input
  ASSERT_TRUE(Eventually([&] { return clock.Pauses().size() == 1; }));
  advance();  // the back-off pause
  auto rc2 = relay.Next();
  ASSERT_NE(rc2, nullptr);
  EXPECT_TRUE(log.Contains("handleServer nothing received in 30s, the connection is dead. Reconnecting."));
  silent_reader.join();
  // This relay answers pings (the default handler): a minute passes without a re-dial.
  // The fake clock moves on only once the tunnel has taken in the answer to
  // each ping it sent, as real time would allow.
  std::thread answering_reader([&] {
    while (rc2->Recv().first != -1) {
    }
  });
  auto pingsSent = [&] {
    uint64_t n = 0;
    for (const std::string& l : log.Lines()) n += l.find("Generating a ping.") != std::string::npos;
    return n;
  };
  const uint64_t pings_before = pingsSent(), pongs_before = t->PongsReceived();
  for (int second = 0; second < 60; ++second) {
    // A ping is logged before it is written, and written before the next tick is armed.
    ASSERT_TRUE(Eventually([&] { return t->PongsReceived() - pongs_before >= pingsSent() - pings_before; }))
        << "a ping went unanswered";
    advance();
  }
  EXPECT_EQ(relay.Accepted(), 2);
  EXPECT_EQ(t->Reconnects(), 1u);
  t->Cancel();
  ASSERT_TRUE(run.Wait());
  rc2->stream->Close();
  answering_reader.join();
  local_reader.join();
}

// Each re-dial joins the reading thread of the abandoned connection.
TEST_F(TunnelFaultsTest, ReaderThreadOfAnAbandonedConnectionIsJoinedAtTheRedial) {
  FastClock clock;
  ScriptRelay relay(ca_->server_ctx);
  auto t = NewDialled(relay.URL(), &clock);
  auto rc = relay.Next();
  ASSERT_NE(rc, nullptr);
  LocalEnd local;
  Running run(t, local.pipe);
  for (int i = 1; i <= 10; ++i) {
    ASSERT_FALSE(rc->ws->WriteMessage(websocket::kBinaryMessage, reinterpret_cast<const uint8_t*>("\0\0\0"), 3));
    rc = relay.Next();
    ASSERT_NE(rc, nullptr) << "re-dial " << i;
    ASSERT_TRUE(Eventually([&] { return t->Reconnects() == static_cast<uint64_t>(i); }));
    // The old reader is joined before the new one is counted: between the
    // two the count is briefly 0, never more than 1 once settled.
    EXPECT_TRUE(Eventually([&] { return t->ReaderTasks() == 1; })) << "after re-dial " << i << ": " << t->ReaderTasks();
  }
  t->Cancel();
  ASSERT_TRUE(run.Wait());
  EXPECT_EQ(t->ReaderTasks(), 0);
}

// One 48 MiB message while the local side reads nothing: the tunnel takes
// in only a bounded part of it, and all of it arrives once the local side reads.
TEST_F(TunnelFaultsTest, HugeIncomingMessageIsTakenInOnlyAsFastAsItIsDelivered) {
  ScriptRelay relay(ca_->server_ctx);
  auto t = NewDialled(relay.URL());
  auto rc = relay.Next();
  ASSERT_NE(rc, nullptr);
  LocalEnd local;
  Running run(t, local.pipe);
  const std::string big = Pattern(48 << 20, 3);
  std::atomic<size_t> written{0};
  Error send_err;
  std::thread sender([&] {
    auto w = rc->ws->NextWriter(websocket::kBinaryMessage);
    if (!w.ok()) {
      send_err = w.error();
      return;
    }
    const uint8_t header[4] = {0, 0, 0, 0};
    if (auto r = w.value()->Write(header, 4); r.err) {
      send_err = r.err;
      return;
    }
    for (size_t off = 0; off < big.size(); off += 65536) {
      size_t n = std::min<size_t>(65536, big.size() - off);
      auto r = w.value()->Write(reinterpret_cast<const uint8_t*>(big.data()) + off, n);
      written.fetch_add(r.n);
      if (r.err) {
        send_err = r.err;
        return;
      }
    }
    send_err = w.value()->Close();
  });
  // Wait until the relay can send no more (nothing moves for half a second).
  size_t seen = 0;
  for (int quiet = 0; quiet < 10;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    size_t now = written.load();
    quiet = now == seen ? quiet + 1 : 0;
    seen = now;
  }
  EXPECT_LT(seen, size_t{24} << 20) << "the tunnel took in the message without bound";
  std::string got(big.size(), '\0');
  size_t have = 0;
  while (have < got.size()) {
    ssize_t r = ::read(local.fd, got.data() + have, got.size() - have);
    if (r <= 0) break;
    have += static_cast<size_t>(r);
  }
  sender.join();
  EXPECT_FALSE(send_err) << send_err.Text();
  ASSERT_EQ(have, big.size());
  EXPECT_TRUE(got == big);
  t->Cancel();
  ASSERT_TRUE(run.Wait());
}

// A relay that acknowledges bytes never sent on every connection gets the
// back-off series of a failing dial, and the tunnel ends when it is used up.
TEST_F(TunnelFaultsTest, RepeatedOverAcknowledgementKeepsTheBackOffGrowing) {
  CountingClock clock;
  LogCapture log;
  ScriptRelay relay(ca_->server_ctx);
  auto t = NewDialled(relay.URL(), &clock, log.logger);
  auto rc = relay.Next();
  ASSERT_NE(rc, nullptr);
  LocalEnd local;
  Running run(t, local.pipe);
  for (size_t k = 1; k <= 8; ++k) {
    ASSERT_FALSE(rc->Send(1000));  // nothing was sent: 1000 bytes too many
    ASSERT_TRUE(Eventually([&] { return clock.Pauses().size() >= k; })) << "pause " << k;
    clock.fake.Advance(clock.Pauses()[k - 1]);
    rc = relay.Next();
    ASSERT_NE(rc, nullptr) << "re-dial " << k;
  }
  ASSERT_FALSE(rc->Send(1000));
  ASSERT_TRUE(run.Wait());
  EXPECT_EQ(run.result.Text(), "reconnect failed");
  std::vector<int64_t> pauses_ms;
  for (Duration d : clock.Pauses()) pauses_ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  EXPECT_EQ(pauses_ms, (std::vector<int64_t>{200, 400, 800, 1600, 3200, 6400, 12800, 25600}));
  std::vector<std::string> backoffs;
  for (const std::string& l : log.Lines()) {
    if (size_t at = l.find("Backing off for "); at != std::string::npos) backoffs.push_back(l.substr(at));
  }
  std::vector<std::string> want;
  for (int b = 100; b <= 25600; b *= 2) want.push_back(Sprintf("Backing off for %d milliseconds.\n", b));
  EXPECT_EQ(backoffs, want);
}

}  // namespace
}  // namespace ostra::websockets

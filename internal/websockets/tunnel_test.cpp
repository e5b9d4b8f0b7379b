// The tunnel against a scripted relay over real TLS on 127.0.0.1: dial URL
// and headers, acknowledgement arithmetic, flow control, empty
// acknowledgements, pings, both orders of half-close, reconnection with
// "pos" and "ack", 403, the back-off series, cancellation and local failures.
#include "internal/websockets/tunnel.h"

#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/config/build_info.h"
#include "internal/websockets/tunnel_test_util.h"

namespace ostra::websockets {
namespace {

using namespace testing;

class TunnelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = websocket::testutil::MakeTestCA().release();
    websocket::testutil::InstallWatchdog(120);
  }
  std::shared_ptr<Tunnel> NewDialled(const std::string& url, Clock* clock = nullptr,
                                     logutil::LoggerPtr logger = logutil::DiscardLogger()) {
    TunnelOptions opts;
    opts.clock = clock;
    opts.root_cas_pem = ca_->root_pem;
    opts.insecure = [] { return false; };
    auto t = Tunnel::NewTunnel(logger, opts);
    websocket::Header h = {{"Cookie", "session=abc"}, {"Origin", "https://relay.test"}};
    Error err = t->Dial(url, h, "S1");
    EXPECT_FALSE(err) << err.Text();
    return t;
  }
  static websocket::testutil::TestCA* ca_;
};
websocket::testutil::TestCA* TunnelTest::ca_ = nullptr;

// Query keys come out sorted (ack, plt, pos, sid, ver). In the second call the old sid is replaced
// and its value escaped (space to "+", "/" to "%2F"). 16777221 is 2^24+5 and 34359738368 is 2^35,
// which shows that pos and ack keep their full counts and are not reduced to 24 bits.
TEST(BuildDialURL, AddsTheKeysInAlphabeticalOrder) {
  const std::string plt = config::kPlatform;
  EXPECT_EQ(Tunnel::BuildDialURL("wss://r.test/connect", "S1", 0, 0).value(),
            "wss://r.test/connect?ack=0&plt=" + plt + "&pos=0&sid=S1&ver=2.0.9");
  // Full decimal counts, existing keys kept and sorted in, values escaped.
  EXPECT_EQ(Tunnel::BuildDialURL("wss://r.test/connect?z=9&a=1&sid=old", "S 1/2", 16777221, 34359738368).value(),
            "wss://r.test/connect?a=1&ack=34359738368&plt=" + plt + "&pos=16777221&sid=S+1%2F2&ver=2.0.9&z=9");
  // Both a URL with no scheme and a non-numeric port must fail to parse.
  EXPECT_FALSE(Tunnel::BuildDialURL("://nothing", "S1", 0, 0).ok());
  EXPECT_FALSE(Tunnel::BuildDialURL("wss://r.test:port/connect", "S1", 0, 0).ok());
}

// One tunnel covers three failures in turn: an unparsable URL, a relay that answers 403, and then
// a Start with no live connection.
TEST_F(TunnelTest, DialFailuresAreReportedAndLogged) {
  LogCapture log;
  TunnelOptions opts;
  opts.root_cas_pem = ca_->root_pem;
  auto t = Tunnel::NewTunnel(log.logger, opts);
  Error err = t->Dial("wss://r.test:port/connect", {}, "S1");
  EXPECT_TRUE(err);
  EXPECT_TRUE(log.Contains("Got error parsing url:wss://r.test:port/connect")) << log.Lines().size();
  // The answer callback returns 403 for every dial, so the upgrade is always refused.
  ScriptRelay relay(ca_->server_ctx, [](const Request&, int) { return 403; });
  err = t->Dial(relay.URL(), {}, "S1");
  EXPECT_EQ(err.Text(), "HTTP Error code: 403");
  // The error must carry the numeric status as a TunnelHTTPError, not only as text.
  ASSERT_NE(As<TunnelHTTPError>(err), nullptr);
  EXPECT_EQ(As<TunnelHTTPError>(err)->status, 403u);
  EXPECT_TRUE(log.Contains("HTTP Error dialing websocket connection: 403"));
  // Started without a connection, a tunnel refuses at once.
  LocalEnd local;
  // Start returns a set Error, which is truthy.
  EXPECT_TRUE(t->Start(local.pipe));
}

// A fresh tunnel has neither sent nor received anything, so pos and ack are both zero. The headers
// given to Dial must reach the relay unchanged.
TEST_F(TunnelTest, FirstDialCarriesZerosAndTheSessionHeaders) {
  ScriptRelay relay(ca_->server_ctx);
  auto t = NewDialled(relay.URL());
  auto rc = relay.Next();
  ASSERT_NE(rc, nullptr);
  EXPECT_EQ(rc->req.target,
            std::string("/connect?ack=0&plt=") + config::kPlatform + "&pos=0&sid=S1&ver=2.0.9");
  EXPECT_EQ(rc->req.header["Cookie"], "session=abc");
  EXPECT_EQ(rc->req.header["Origin"], "https://relay.test");
}

// Every tunnel message is binary (type 2) with a 4-byte big-endian header. The header is the
// tunnel's count of relay bytes received. The relay's header acknowledges tunnel bytes, modulo
// 2^24.
TEST_F(TunnelTest, AcknowledgementsReleaseBytesAndWrapAt24Bits) {
  ScriptRelay relay(ca_->server_ctx);
  Session session(relay, NewDialled(relay.URL()));
  auto& t = session.tunnel;
  auto& rc = session.rc;
  auto& local = session.local;
  ASSERT_NE(rc, nullptr);
  local.WriteAll(Pattern(4096, 3));
  uint64_t r = 0;
  while (r < 4096) {
    auto [type, msg] = rc->Recv();
    ASSERT_EQ(type, 2) << msg;
    // The relay has sent no data yet, so the tunnel's acknowledgement is still zero.
    EXPECT_EQ(HeaderOf(msg), 0u);
    r += msg.size() - 4;
  }
  // 0x00001000 is 4096, which acknowledges everything sent so far.
  ASSERT_FALSE(rc->Send(0x00001000));
  EXPECT_TRUE(Eventually([&] { return t->AckedSent() == 4096; }));

  // Up to 2^24 in all, acknowledging as the data comes (flow control needs it).
  const uint64_t k24 = 1u << 24;
  // The write runs on its own thread because the tunnel stops reading local data at the
  // flow-control limit, so WriteAll would block this loop.
  std::thread writer([&] { local.WriteAll(Pattern(k24 - 4096, 4)); });
  while (r < k24) {
    auto [type, msg] = rc->Recv();
    ASSERT_EQ(type, 2) << msg;
    r += msg.size() - 4;
    if (r < k24) {
      // The exact 2^24 point is skipped here and acknowledged after the join as 0.
      ASSERT_FALSE(rc->Send(static_cast<uint32_t>(r & 0xFFFFFF)));
    }
  }
  writer.join();
  // The tunnel must read a wrapped 0 as 2^24, not as going back to zero.
  ASSERT_FALSE(rc->Send(0));  // 2^24 modulo 2^24
  EXPECT_TRUE(Eventually([&] { return t->AckedSent() == k24; }));
  local.WriteAll("12345");
  auto [type, msg] = rc->Recv();
  ASSERT_EQ(msg.substr(4), "12345");
  // A 24-bit value of 5 is extended against the current count, giving 2^24+5.
  ASSERT_FALSE(rc->Send(5));  // five bytes beyond 2^24
  EXPECT_TRUE(Eventually([&] { return t->AckedSent() == k24 + 5; })) << t->AckedSent();
}

// Local data is written with no acknowledgements, so the tunnel should stop reading local input
// once the unacknowledged bytes reach kFlowControlHigh.
TEST_F(TunnelTest, FlowControlStopsTakingLocalDataAtTheLimit) {
  ScriptRelay relay(ca_->server_ctx);
  Session session(relay, NewDialled(relay.URL()));
  auto& rc = session.rc;
  auto& local = session.local;
  ASSERT_NE(rc, nullptr);
  const std::string data = Pattern(20 << 20, 5);
  std::thread writer([&] { local.WriteAll(data); });
  std::atomic<uint64_t> r{0};
  std::string got;
  // The reader strips the 4-byte header from each message and publishes the running total through
  // r for the main thread.
  std::thread reader([&] {
    for (;;) {
      auto [type, msg] = rc->Recv();
      if (type != 2) return;
      got.append(msg, 4);
      r.store(got.size());
      if (got.size() == data.size()) return;
    }
  });
  // Without acknowledgements the tunnel holds at most the limit plus the read in hand.
  uint64_t seen = 0;
  // The amount delivered is treated as settled only after 100 polls in a row, 5 ms apart, see no
  // change.
  for (int quiet = 0; quiet < 100;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    uint64_t now = r.load();
    quiet = now == seen ? quiet + 1 : 0;
    seen = now;
  }
  EXPECT_GE(seen, kFlowControlHigh);
  // The last local read may start just below the limit, so up to one kLocalReadSize more can get
  // through.
  EXPECT_LT(seen, kFlowControlHigh + kLocalReadSize);
  ASSERT_FALSE(rc->Send(static_cast<uint32_t>(seen & 0xFFFFFF)));
  writer.join();
  // The rest needs acknowledgements along the way.
  while (r.load() < data.size()) {
    uint64_t before = r.load();
    if (!Eventually([&] { return r.load() != before || r.load() == data.size(); })) break;
    ASSERT_FALSE(rc->Send(static_cast<uint32_t>(r.load() & 0xFFFFFF)));
  }
  reader.join();
  EXPECT_TRUE(got == data) << got.size();
}

// The relay sends kEmptyAckThreshold+1 bytes in 60000-byte chunks and never gives the tunnel data
// to carry an acknowledgement. The tunnel must then send a header-only message.
TEST_F(TunnelTest, EmptyAcknowledgementOnlyPastOneMiB) {
  ScriptRelay relay(ca_->server_ctx);
  Session session(relay, NewDialled(relay.URL()));
  auto& t = session.tunnel;
  auto& rc = session.rc;
  auto& local = session.local;
  ASSERT_NE(rc, nullptr);
  const std::string data = Pattern(kEmptyAckThreshold + 1, 6);
  // The local side is drained so the tunnel can keep taking relay data.
  std::thread reader([&] { local.ReadAll(); });
  for (size_t off = 0; off < data.size(); off += 60000) ASSERT_FALSE(rc->Send(0, data.substr(off, 60000)));
  auto [type, msg] = rc->Recv();
  ASSERT_EQ(type, 2) << msg;
  EXPECT_EQ(msg.size(), 4u);
  // The empty acknowledgement carries the received count modulo 2^24.
  EXPECT_EQ(HeaderOf(msg), (kEmptyAckThreshold + 1) % (1u << 24));
  EXPECT_TRUE(Eventually([&] { return t->BytesReceived() == data.size(); }));
  // Cancel closes the local endpoint, which lets ReadAll return.
  t->Cancel();
  reader.join();
}

// The fake clock's time is advanced one second at a time. With a 10-second interval, pings must
// come at seconds 10 and 20 even though relay data arrives every third second.
TEST_F(TunnelTest, PingsFollowIdleTimeNotIncomingData) {
  CountingClock clock;
  ScriptRelay relay(ca_->server_ctx);
  auto t = NewDialled(relay.URL(), &clock);
  t->SetPingInterval(std::chrono::seconds(10));
  auto rc = relay.Next();
  ASSERT_NE(rc, nullptr);
  std::atomic<int> pings{0};
  // The tunnel's pings have empty payloads, so only those are counted.
  rc->ws->SetPingHandler([&](std::string_view payload) {
    if (payload.empty()) pings.fetch_add(1);
    return Error();
  });
  // The relay side must keep reading, because the ping handler only runs while frames are being
  // read.
  std::thread relay_reader([&] { rc->Recv(); });
  LocalEnd local;
  std::thread local_reader([&] { local.ReadAll(); });
  Running run(t, local.pipe);
  for (int second = 1; second <= 25; ++second) {
    // Waiting until the tunnel has armed a timer makes sure each Advance actually expires
    // something.
    ASSERT_TRUE(Eventually([&] { return clock.fake.PendingTimers() >= 1; }));
    if (second % 3 == 0) {
      ASSERT_FALSE(rc->Send(0, "incoming"));  // does not postpone pings
    }
    clock.fake.Advance(std::chrono::seconds(1));
    if (second == 10) {
      EXPECT_TRUE(Eventually([&] { return pings.load() == 1; }));
    }
    if (second == 20) {
      EXPECT_TRUE(Eventually([&] { return pings.load() == 2; }));
    }
  }
  // At second 25 only 5 idle seconds have passed since the second ping, so no third ping is due.
  ASSERT_TRUE(Eventually([&] { return clock.fake.PendingTimers() >= 1; }));
  EXPECT_EQ(pings.load(), 2);
  t->Cancel();
  ASSERT_TRUE(run.Wait());
  relay_reader.join();
  local_reader.join();
}

// After local end of input, the tunnel forwards the remaining bytes and then one header-only
// 0xFFFFFFFF message. It keeps delivering the relay's data until the relay ends too.
TEST_F(TunnelTest, LocalEndFirstSendsOneNegativeAckAndStillDelivers) {
  ScriptRelay relay(ca_->server_ctx);
  Session session(relay, NewDialled(relay.URL()));
  auto& rc = session.rc;
  auto& local = session.local;
  auto& run = session.run;
  ASSERT_NE(rc, nullptr);
  local.WriteAll("abc");
  local.CloseWrite();
  auto [t1, m1] = rc->Recv();
  EXPECT_EQ(m1.substr(4), "abc");
  auto [t2, m2] = rc->Recv();
  EXPECT_EQ(m2, std::string("\xFF\xFF\xFF\xFF", 4));
  // The header 3 acknowledges "abc". The following 0xFFFFFFFF header marks the relay's end of
  // input.
  ASSERT_FALSE(rc->Send(3, "xyz"));
  ASSERT_FALSE(rc->Send(0xFFFFFFFF));
  EXPECT_EQ(local.ReadAll(), "xyz");
  ASSERT_TRUE(run.Wait());
  EXPECT_FALSE(run.result) << run.result.Text();
  auto [t3, m3] = rc->Recv();  // nothing more: the connection just ends
  // A result of -1 from Recv means the read failed, so no further message came before the
  // connection ended.
  EXPECT_EQ(t3, -1) << m3;
}

// The relay ends first: the tunnel shuts the local output but keeps forwarding local data. When
// the local input ends later, Start returns no error.
TEST_F(TunnelTest, RelayEndFirstClosesLocalOutputAndKeepsForwarding) {
  ScriptRelay relay(ca_->server_ctx);
  Session session(relay, NewDialled(relay.URL()));
  auto& rc = session.rc;
  auto& local = session.local;
  auto& run = session.run;
  ASSERT_NE(rc, nullptr);
  ASSERT_FALSE(rc->Send(0, "hello"));
  ASSERT_FALSE(rc->Send(0xFFFFFFFF));
  EXPECT_EQ(local.ReadAll(), "hello");  // end of input while the tunnel runs
  EXPECT_EQ(run.ended.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  local.WriteAll("more");
  auto [t1, m1] = rc->Recv();
  EXPECT_EQ(m1.substr(4), "more");
  // The header 5 counts the five bytes of "hello" received.
  EXPECT_EQ(HeaderOf(m1), 5u);
  local.CloseWrite();
  ASSERT_TRUE(run.Wait());
  EXPECT_FALSE(run.result) << run.result.Text();
  auto [t2, m2] = rc->Recv();  // no negative acknowledgement in this order
  EXPECT_EQ(t2, -1) << m2.size();
}

// Once the relay has ended, its plain acknowledgements must still open the flow-control window.
// Otherwise an upload larger than kFlowControlHigh would stall.
TEST_F(TunnelTest, AfterTheRelaysEndItsAcknowledgementsStillReleaseUploads) {
  ScriptRelay relay(ca_->server_ctx);
  LogCapture log;
  Session session(relay, NewDialled(relay.URL(), nullptr, log.logger));
  auto& rc = session.rc;
  auto& local = session.local;
  auto& run = session.run;
  ASSERT_NE(rc, nullptr);
  ASSERT_FALSE(rc->Send(0xFFFFFFFF));
  EXPECT_EQ(local.ReadAll(), "");
  // More than the flow-control window goes up after the relay's end.
  const std::string data = Pattern(kFlowControlHigh + (2 << 20), 7);
  std::thread writer([&] {
    local.WriteAll(data);
    local.CloseWrite();
  });
  std::string got;
  while (got.size() < data.size()) {
    auto [type, msg] = rc->Recv();
    EXPECT_EQ(type, 2) << msg;
    if (type != 2) break;
    got.append(msg, 4);
    // Once both halves have ended the tunnel closes; late acknowledgements may fail.
    (void)rc->Send(static_cast<uint32_t>(got.size() & 0xFFFFFF));
  }
  writer.join();
  ASSERT_TRUE(run.Wait());
  EXPECT_FALSE(run.result) << run.result.Text();
  EXPECT_TRUE(got == data) << got.size();
  // Captured log lines are printed only when the test fails.
  if (HasFailure()) {
    for (const std::string& l : log.Lines()) std::fprintf(stderr, "%s", l.c_str());
  }
}

// FastClock keeps the reconnect pause short. Closing the relay's stream drops the TLS connection
// without a websocket close.
TEST_F(TunnelTest, ConnectionLostAfterTheLocalEndIsDialledAgain) {
  FastClock clock;
  ScriptRelay relay(ca_->server_ctx);
  Session session(relay, NewDialled(relay.URL(), &clock));
  auto& rc = session.rc;
  auto& local = session.local;
  auto& run = session.run;
  ASSERT_NE(rc, nullptr);
  local.WriteAll("last words");
  local.CloseWrite();
  auto [t1, m1] = rc->Recv();
  EXPECT_EQ(m1.substr(4), "last words");
  auto [t2, m2] = rc->Recv();
  EXPECT_EQ(HeaderOf(m2), 0xFFFFFFFFu);
  rc->stream->Close();  // lost before the relay acknowledged anything
  auto rc2 = relay.Next();
  ASSERT_NE(rc2, nullptr);
  // Nothing was acknowledged, so the redial resumes from byte 0.
  EXPECT_EQ(rc2->query["pos"], "0");
  // The unacknowledged bytes and the end of the local half are sent again.
  auto [t3, m3] = rc2->Recv();
  EXPECT_EQ(m3.substr(4), "last words");
  auto [t4, m4] = rc2->Recv();
  EXPECT_EQ(HeaderOf(m4), 0xFFFFFFFFu);
  // 10 acknowledges the ten bytes of "last words".
  ASSERT_FALSE(rc2->Send(10, "reply"));
  ASSERT_FALSE(rc2->Send(0xFFFFFFFF));
  EXPECT_EQ(local.ReadAll(), "reply");
  ASSERT_TRUE(run.Wait());
  EXPECT_FALSE(run.result) << run.result.Text();
}

// The relay acknowledges 4 of 10 bytes and sends 5 of its own. A 3-byte message, too short for a
// header, then makes the tunnel redial with pos=4 (acknowledged) and ack=5 (received).
TEST_F(TunnelTest, ShortMessageReconnectsWithPosAndAckAndResendsTheRest) {
  FastClock clock;
  ScriptRelay relay(ca_->server_ctx);
  Session session(relay, NewDialled(relay.URL(), &clock));
  auto& t = session.tunnel;
  auto& rc = session.rc;
  auto& local = session.local;
  ASSERT_NE(rc, nullptr);
  local.WriteAll("0123456789");
  auto [t1, m1] = rc->Recv();
  ASSERT_EQ(m1.substr(4), "0123456789");
  ASSERT_FALSE(rc->Send(4, "hello"));  // the relay has taken 4 bytes so far
  char buf[5];
  // Reading the five bytes makes sure "hello" reached the local side before the connection breaks.
  ASSERT_EQ(read(local.fd, buf, 5), 5);
  ASSERT_TRUE(Eventually([&] { return t->AckedSent() == 4; }));
  ASSERT_FALSE(rc->ws->WriteMessage(websocket::kBinaryMessage, reinterpret_cast<const uint8_t*>("\0\0\1"), 3));
  auto rc2 = relay.Next();
  ASSERT_NE(rc2, nullptr);
  EXPECT_EQ(rc2->query["pos"], "4");
  EXPECT_EQ(rc2->query["ack"], "5");
  EXPECT_EQ(rc2->query["sid"], "S1");
  // Everything not acknowledged goes out again, from "pos".
  auto [t2, m2] = rc2->Recv();
  EXPECT_EQ(HeaderOf(m2), 5u);
  // The resend starts at byte 4, so "0123" is not repeated.
  EXPECT_EQ(m2.substr(4), "456789");
  EXPECT_EQ(t->Reconnects(), 1u);
}

TEST_F(TunnelTest, ForbiddenRedialEndsTheTunnel) {
  FastClock clock;
  // Only the first dial is accepted; every redial gets 403.
  ScriptRelay relay(ca_->server_ctx, [](const Request&, int index) { return index == 0 ? 101 : 403; });
  Session session(relay, NewDialled(relay.URL(), &clock));
  auto& rc = session.rc;
  auto& local = session.local;
  auto& run = session.run;
  ASSERT_NE(rc, nullptr);
  rc->stream->Close();
  ASSERT_TRUE(run.Wait());
  EXPECT_EQ(run.result.Text(), "HTTP Error code: 403");
  // A 403 on redial is final: there is no further attempt after the second dial.
  EXPECT_EQ(relay.Accepted(), 2);
  EXPECT_EQ(local.ReadAll(), "");  // the local endpoint is closed
}

// Every redial gets 500. Each pause the tunnel asks of the fake clock is advanced in turn until
// the tunnel gives up with "reconnect failed".
TEST_F(TunnelTest, BackOffSeriesGivesUpAfterAbout51Seconds) {
  CountingClock clock;
  LogCapture log;
  ScriptRelay relay(ca_->server_ctx, [](const Request&, int index) { return index == 0 ? 101 : 500; });
  Session session(relay, NewDialled(relay.URL(), &clock, log.logger));
  auto& rc = session.rc;
  auto& run = session.run;
  ASSERT_NE(rc, nullptr);
  rc->stream->Close();
  Duration slept{0};
  for (size_t k = 1; k <= 8; ++k) {
    ASSERT_TRUE(Eventually([&] { return clock.Pauses().size() >= k; })) << "pause " << k;
    Duration d = clock.Pauses()[k - 1];
    clock.fake.Advance(d);
    slept += d;
  }
  ASSERT_TRUE(run.Wait());
  EXPECT_EQ(run.result.Text(), "reconnect failed");
  EXPECT_EQ(clock.Pauses().size(), 8u);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(slept).count(), 51000);
  EXPECT_EQ(relay.Accepted(), 9);  // the first dial and eight more
  std::vector<std::string> backoffs;
  for (const std::string& l : log.Lines()) {
    if (size_t at = l.find("Backing off for "); at != std::string::npos) backoffs.push_back(l.substr(at));
  }
  std::vector<std::string> want;
  // The expected log lines double from 100 ms up to 25600 ms inclusive.
  for (int b = 100; b <= 25600; b *= 2) want.push_back(Sprintf("Backing off for %d milliseconds.\n", b));
  EXPECT_EQ(backoffs, want);
  EXPECT_TRUE(log.Contains("handleServer Error reconnecting to server: reconnect failed"));
}

// Cancel makes Start return ErrCanceled and closes the local endpoint. After that, Done can be
// received without waiting.
TEST_F(TunnelTest, CancelEndsTheTunnelAndClosesTheLocalEndpoint) {
  ScriptRelay relay(ca_->server_ctx);
  Session session(relay, NewDialled(relay.URL()));
  auto& t = session.tunnel;
  auto& rc = session.rc;
  auto& local = session.local;
  auto& run = session.run;
  ASSERT_NE(rc, nullptr);
  t->Cancel();
  ASSERT_TRUE(run.Wait());
  EXPECT_EQ(run.result, ErrCanceled);
  EXPECT_EQ(local.ReadAll(), "");
  std::optional<Unit> done;
  // TrySelect returning index 0 means Done was already ready to receive.
  EXPECT_EQ(TrySelect({OnRecv(t->Done(), &done)}).index, 0);
}

// Closing the test's end of the socketpair ends the local input and breaks the local output. The
// tunnel forwards the end as 0xFFFFFFFF. It then fails with "broken pipe" when it writes the
// relay's data locally.
TEST_F(TunnelTest, LocalWriteFailureEndsTheTunnel) {
  ScriptRelay relay(ca_->server_ctx);
  Session session(relay, NewDialled(relay.URL()));
  auto& rc = session.rc;
  auto& local = session.local;
  auto& run = session.run;
  ASSERT_NE(rc, nullptr);
  ::close(local.fd);
  local.fd = -1;
  auto [t1, m1] = rc->Recv();  // the local end of input arrives as a negative acknowledgement
  EXPECT_EQ(HeaderOf(m1), 0xFFFFFFFFu);
  ASSERT_FALSE(rc->Send(0, "nobody reads this"));
  ASSERT_TRUE(run.Wait());
  EXPECT_NE(run.result.Text().find("broken pipe"), std::string::npos) << run.result.Text();
}

}  // namespace
}  // namespace ostra::websockets

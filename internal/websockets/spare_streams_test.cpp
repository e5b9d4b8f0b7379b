// Tests of dials on relay connections opened ahead of time: a tunnel's dial
// takes the spare and has the next one opened; a spare the relay closed is
// replaced by a new connection within the same dial; a refusal on a spare is
// final; spares of one TLS setting never serve another, and idle ones close.
#include "internal/websockets/spare_streams.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/websockets/tunnel.h"
#include "internal/websockets/tunnel_test_util.h"
#include "websocket/testutil.h"
#include "websocket/websocket.h"

namespace ostra::websockets {
namespace {

using testing::Eventually;
using testing::ScriptRelay;

class SpareStreamsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = websocket::testutil::MakeTestCA().release();
    websocket::testutil::InstallWatchdog(120);
  }
  websocket::TLSConfig Trusting() {
    websocket::TLSConfig config;
    config.root_cas_pem = ca_->root_pem;
    config.server_name = "127.0.0.1";
    return config;
  }
  // TLSTo opens a TLS connection to a test server's port, as a spare would be.
  std::shared_ptr<websocket::Stream> TLSTo(int port) {
    auto plain = websocket::DialTCP("127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(plain.ok());
    auto tls = websocket::TLSClient(plain.value(), Trusting(), "127.0.0.1");
    EXPECT_TRUE(tls.ok()) << tls.error().Text();
    return tls.ok() ? tls.value() : nullptr;
  }
  static websocket::testutil::TestCA* ca_;
};
websocket::testutil::TestCA* SpareStreamsTest::ca_ = nullptr;

int PortOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

TEST_F(SpareStreamsTest, TunnelDialsTakeTheSpareAndHaveTheNextOneOpened) {
  ScriptRelay relay(ca_->server_ctx);
  TunnelOptions opts;
  opts.root_cas_pem = ca_->root_pem;
  opts.insecure = [] { return false; };
  opts.spare_connections = true;
  auto first = Tunnel::NewTunnel(logutil::DiscardLogger(), opts);
  ASSERT_FALSE(first->Dial(relay.URL(), {}, "S1"));
  ASSERT_NE(relay.Next(), nullptr);
  // The first dial found no spare and made its own connection; one more is
  // now opened for the next dial.
  ASSERT_TRUE(Eventually([&] { return relay.Accepted() == 2; }));
  auto second = Tunnel::NewTunnel(logutil::DiscardLogger(), opts);
  ASSERT_FALSE(second->Dial(relay.URL(), {}, "S2"));
  auto rc = relay.Next();
  ASSERT_NE(rc, nullptr);
  EXPECT_EQ(testing::Query(rc->req.target)["sid"], "S2");
  // The second dial went over the spare: the relay has seen one connection
  // more only once the next spare is open.
  ASSERT_TRUE(Eventually([&] { return relay.Accepted() == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(relay.Accepted(), 3);
  first->Cancel();
  second->Cancel();
}

TEST_F(SpareStreamsTest, ASpareTheServerClosedIsReplacedWithinTheSameDial) {
  // The spare comes from a server that ends each connection right after the
  // TLS handshake, as a relay does with connections left without a request.
  websocket::testutil::TLSTestServer closing(ca_->server_ctx,
                                             [](std::shared_ptr<websocket::Stream> s, int) { s->Close(); });
  ScriptRelay relay(ca_->server_ctx);
  auto spare = TLSTo(closing.port());
  ASSERT_NE(spare, nullptr);
  ASSERT_TRUE(Eventually([&] { return closing.Accepted() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the close is on its way
  std::atomic<int> offered{0};
  websocket::Dialer dialer;
  dialer.tls = Trusting();
  dialer.take_spare = [&](const std::string&, const websocket::TLSConfig&, bool secure) {
    EXPECT_TRUE(secure);
    offered++;
    return std::exchange(spare, nullptr);
  };
  websocket::DialResult r = websocket::Dial(dialer, relay.URL() + "?sid=A", {});
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_NE(r.conn, nullptr);
  EXPECT_EQ(offered.load(), 1);
  EXPECT_EQ(relay.Accepted(), 1);
  auto rc = relay.Next();
  ASSERT_NE(rc, nullptr);
  ASSERT_FALSE(rc->Send(7, "hi"));
  websocket::NextReaderResult next = r.conn->NextReader();
  ASSERT_FALSE(next.err) << next.err.Text();
  EXPECT_EQ(next.type, websocket::kBinaryMessage);
  uint8_t buf[16];
  websocket::IOResult got = next.reader->Read(buf, sizeof buf);
  EXPECT_EQ(got.n, 6u);
  r.conn->Close();
}

TEST_F(SpareStreamsTest, ARefusalOnASpareIsTheDialsAnswer) {
  ScriptRelay relay(ca_->server_ctx, [](const testing::Request&, int) { return 403; });
  auto spare = TLSTo(PortOf(relay.URL()));
  ASSERT_NE(spare, nullptr);
  websocket::Dialer dialer;
  dialer.tls = Trusting();
  dialer.take_spare = [&](const std::string&, const websocket::TLSConfig&, bool) { return std::exchange(spare, nullptr); };
  websocket::DialResult r = websocket::Dial(dialer, relay.URL() + "?sid=A", {});
  EXPECT_TRUE(Is(r.err, websocket::ErrBadHandshake)) << r.err.Text();
  ASSERT_TRUE(r.response.has_value());
  EXPECT_EQ(r.response->status_code, 403);
  EXPECT_EQ(relay.Accepted(), 1);  // no second connection
}

TEST_F(SpareStreamsTest, SparesServeOnlyTheirOwnSettingAndCloseWhenLeftIdle) {
  websocket::testutil::TLSTestServer server(ca_->server_ctx, [](std::shared_ptr<websocket::Stream> s, int) {
    char c;
    (void)s->Read(reinterpret_cast<uint8_t*>(&c), 1);  // held until the client closes
  });
  const std::string hp = "127.0.0.1:" + std::to_string(server.port());
  SpareStreams spares(std::chrono::milliseconds(300));
  websocket::TLSConfig checked = Trusting();
  EXPECT_EQ(spares.Take(hp, checked, true), nullptr);
  ASSERT_TRUE(Eventually([&] { return spares.Held() == 1; }));
  // Another trust setting, or a plain connection, does not get it.
  websocket::TLSConfig unchecked = checked;
  unchecked.insecure_skip_verify = true;
  EXPECT_EQ(spares.Take(hp, unchecked, true), nullptr);
  EXPECT_EQ(spares.Take(hp, checked, false), nullptr);
  ASSERT_TRUE(Eventually([&] { return spares.Held() == 3; }));
  // The matching setting does; then every spare left alone is closed.
  auto taken = spares.Take(hp, checked, true);
  ASSERT_NE(taken, nullptr);
  EXPECT_GT(taken->Fd(), 0);
  taken->Close();
  ASSERT_TRUE(Eventually([&] { return spares.Held() == 0; }));
}

TEST_F(SpareStreamsTest, AnUnreachableRelayGetsNoSpareAndTheDialFailsAsBefore) {
  int port;
  {
    websocket::testutil::TLSTestServer gone(ca_->server_ctx, [](std::shared_ptr<websocket::Stream>, int) {});
    port = gone.port();
  }
  SpareStreams spares;
  websocket::Dialer dialer;
  dialer.tls = Trusting();
  dialer.take_spare = [&](const std::string& hp, const websocket::TLSConfig& c, bool s) { return spares.Take(hp, c, s); };
  const std::string url = "wss://127.0.0.1:" + std::to_string(port) + "/connect";
  for (int i = 0; i < 2; ++i) {
    websocket::DialResult r = websocket::Dial(dialer, url, {});
    EXPECT_TRUE(r.err) << "dial " << i;
  }
  EXPECT_EQ(spares.Held(), 0u);
}

}  // namespace
}  // namespace ostra::websockets

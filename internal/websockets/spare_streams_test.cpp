// Tests of dials on relay connections opened ahead of time: a tunnel's dial
// takes the spare and has the next one opened; a spare the relay closed is
// replaced by a new connection within the same dial; a refusal on a spare is
// final; spares of one TLS setting never serve another, and idle ones close.
#include "internal/websockets/spare_streams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "internal/websockets/tunnel.h"
#include "internal/websockets/tunnel_test_util.h"
#include "websocket/async_testutil.h"
#include "websocket/testutil.h"
#include "websocket/websocket.h"

namespace ostra::websockets {
namespace {

using testing::Eventually;
using testing::ScriptRelay;
using websocket::testutil::AsyncClient;
using websocket::testutil::RunOn;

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
  // TLSTo opens a TLS stream on the loop to a test server's port, as a spare would be.
  std::unique_ptr<websocket::AsyncTLSStream> TLSTo(evloop::Loop& loop, int port) {
    std::promise<Error> opened;
    std::unique_ptr<websocket::AsyncTLSStream> s;
    RunOn(loop, [&] {
      s = websocket::AsyncTLSStream::Dial(loop, "127.0.0.1:" + std::to_string(port), Trusting(), "127.0.0.1",
                                          loop.Now() + std::chrono::seconds(10),
                                          [&](Error err) { opened.set_value(err); });
    });
    Error err = opened.get_future().get();
    EXPECT_FALSE(err) << err.Text();
    return s;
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
  // The spares belong to the loop the tunnel runs on: the second tunnel is
  // made until it lands on the same one.
  std::shared_ptr<Tunnel> second;
  for (size_t i = 0; i < evloop::SharedLoops().size(); ++i) {
    second = Tunnel::NewTunnel(logutil::DiscardLogger(), opts);
    if (second->LoopOf() == first->LoopOf()) break;
  }
  ASSERT_EQ(second->LoopOf(), first->LoopOf());
  // The spare's handshake is done before it is offered.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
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
  AsyncClient client;
  auto spare = TLSTo(*client.loop, closing.port());
  ASSERT_NE(spare, nullptr);
  ASSERT_TRUE(Eventually([&] { return closing.Accepted() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the close is on its way
  std::atomic<int> offered{0};
  websocket::AsyncDialer dialer;
  dialer.tls = Trusting();
  dialer.take_spare = [&](const std::string&, const websocket::TLSConfig&) {
    offered++;
    return std::move(spare);
  };
  Error err = client.Dial(relay.URL() + "?sid=A", dialer);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(offered.load(), 1);
  EXPECT_EQ(relay.Accepted(), 1);
  auto rc = relay.Next();
  ASSERT_NE(rc, nullptr);
  ASSERT_FALSE(rc->Send(7, "hi"));
  ASSERT_TRUE(client.WaitFor([&] { return client.messages.size() == 1; }));
  EXPECT_EQ(client.messages[0].first, websocket::kBinaryMessage);
  EXPECT_EQ(client.messages[0].second.size(), 6u);
}

TEST_F(SpareStreamsTest, ARefusalOnASpareIsTheDialsAnswer) {
  ScriptRelay relay(ca_->server_ctx, [](const testing::Request&, int) { return 403; });
  AsyncClient client;
  auto spare = TLSTo(*client.loop, PortOf(relay.URL()));
  ASSERT_NE(spare, nullptr);
  websocket::AsyncDialer dialer;
  dialer.tls = Trusting();
  dialer.take_spare = [&](const std::string&, const websocket::TLSConfig&) { return std::move(spare); };
  Error err = client.Dial(relay.URL() + "?sid=A", dialer);
  EXPECT_TRUE(Is(err, websocket::ErrBadHandshake)) << err.Text();
  ASSERT_TRUE(client.response.has_value());
  EXPECT_EQ(client.response->status_code, 403);
  EXPECT_EQ(relay.Accepted(), 1);  // no second connection
}

TEST_F(SpareStreamsTest, SparesServeOnlyTheirOwnSettingAndCloseWhenLeftIdle) {
  websocket::testutil::TLSTestServer server(ca_->server_ctx, [](std::shared_ptr<websocket::Stream> s, int) {
    char c;
    (void)s->Read(reinterpret_cast<uint8_t*>(&c), 1);  // held until the client closes
  });
  const std::string hp = "127.0.0.1:" + std::to_string(server.port());
  auto loop = evloop::Loop::Start("spares-test");
  ASSERT_TRUE(loop.ok());
  evloop::Loop& l = *loop.value();
  std::unique_ptr<SpareStreams> spares;
  RunOn(l, [&] { spares = std::make_unique<SpareStreams>(l, std::chrono::milliseconds(300)); });
  auto take = [&](const websocket::TLSConfig& config) {
    std::unique_ptr<websocket::AsyncTLSStream> s;
    RunOn(l, [&] { s = spares->Take(hp, config); });
    return s;
  };
  auto held = [&] {
    size_t n = 0;
    RunOn(l, [&] { n = spares->Held(); });
    return n;
  };
  websocket::TLSConfig checked = Trusting();
  EXPECT_EQ(take(checked), nullptr);
  ASSERT_TRUE(Eventually([&] { return held() == 1; }));
  // Another trust setting does not get it.
  websocket::TLSConfig unchecked = checked;
  unchecked.insecure_skip_verify = true;
  EXPECT_EQ(take(unchecked), nullptr);
  ASSERT_TRUE(Eventually([&] { return held() == 2; }));
  // The matching setting does; then every spare left alone is closed.
  auto taken = take(checked);
  ASSERT_NE(taken, nullptr);
  EXPECT_GT(taken->Fd(), 0);
  RunOn(l, [&] { taken.reset(); });
  ASSERT_TRUE(Eventually([&] { return held() == 0; }));
  RunOn(l, [&] { spares.reset(); });
  l.Stop();
}

TEST_F(SpareStreamsTest, AnUnreachableRelayGetsNoSpareAndTheDialFailsAsBefore) {
  int port;
  {
    websocket::testutil::TLSTestServer gone(ca_->server_ctx, [](std::shared_ptr<websocket::Stream>, int) {});
    port = gone.port();
  }
  const std::string url = "wss://127.0.0.1:" + std::to_string(port) + "/connect";
  for (int i = 0; i < 2; ++i) {
    AsyncClient client;
    std::unique_ptr<SpareStreams> spares;
    RunOn(*client.loop, [&] { spares = std::make_unique<SpareStreams>(*client.loop); });
    websocket::AsyncDialer dialer;
    dialer.tls = Trusting();
    dialer.take_spare = [&](const std::string& hp, const websocket::TLSConfig& c) { return spares->Take(hp, c); };
    EXPECT_TRUE(client.Dial(url, dialer)) << "dial " << i;
    // The spare's own dial fails as well, and leaves nothing behind.
    ASSERT_TRUE(Eventually([&] {
      size_t n = 1;
      RunOn(*client.loop, [&] { n = spares->Held(); });
      return n == 0;
    }));
    RunOn(*client.loop, [&] { spares.reset(); });
  }
}

}  // namespace
}  // namespace ostra::websockets

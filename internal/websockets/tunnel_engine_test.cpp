// What running on the event loop adds to the tunnel: an endpoint without
// pollable descriptors works through threads of its own, an endpoint closed
// from outside (as the TCP proxy does on shutdown) ends its tunnel without
// its descriptor number reaching another connection under the loop, a
// tunnel started without a waiting thread reports its end, and releasing it
// cancels it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>

#include "internal/websockets/tunnel.h"
#include "internal/websockets/tunnel_test_util.h"

namespace ostra::websockets {
namespace {

using namespace testing;

class TunnelEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = websocket::testutil::MakeTestCA().release();
    websocket::testutil::InstallWatchdog(120);
  }
  std::shared_ptr<Tunnel> NewDialled(const std::string& url) {
    auto t = Tunnel::NewTunnel(logutil::DiscardLogger(), TrustingOptions(ca_->root_pem));
    Error err = t->Dial(url, {}, "S1");
    EXPECT_FALSE(err) << err.Text();
    return t;
  }
  static websocket::testutil::TestCA* ca_;
};
websocket::testutil::TestCA* TunnelEngineTest::ca_ = nullptr;

// ThreadEndpoint is a PipeWrapper over two pipes, descriptors the loop
// cannot watch, so the tunnel serves it with threads: the test writes `in`
// and reads `out`, everything until its end, on a thread of its own.
struct ThreadEndpoint {
  ThreadEndpoint() {
    ok = ::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0;
    if (ok) pipe = std::make_shared<PipeWrapper>(NewFdReader(in[0]), NewFdWriter(out[1]));
  }
  ~ThreadEndpoint() {
    if (reader.joinable()) reader.join();
    if (ok) ::close(out[0]);
  }
  // StartReading reads `out` into got; at_end runs once its end is seen.
  void StartReading(std::function<void()> at_end = {}) {
    reader = std::thread([this, at_end] {
      char buf[65536];
      for (;;) {
        ssize_t r = ::read(out[0], buf, sizeof buf);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
      }
      if (at_end) at_end();
    });
  }
  bool ok = false;
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  std::shared_ptr<PipeWrapper> pipe;
  std::string got;
  std::thread reader;
};

// Both directions and both halves' ends through an endpoint the loop cannot
// watch (two plain descriptors behind PipeWrapper, as a terminal would be).
TEST_F(TunnelEngineTest, AnEndpointWithoutPollableDescriptorsWorksThroughThreads) {
  ScriptRelay relay(ca_->server_ctx);
  auto t = NewDialled(relay.URL());
  auto rc = relay.Next();
  ASSERT_NE(rc, nullptr);
  ThreadEndpoint local;
  ASSERT_TRUE(local.ok);
  ASSERT_EQ(local.pipe->LeaseFds(), nullptr);
  Running run(t, local.pipe);
  const std::string up = Pattern(300000, 1), down = Pattern(200000, 2);
  std::promise<void> down_ended;
  std::future<void> down_seen = down_ended.get_future();
  local.StartReading([&] { down_ended.set_value(); });
  std::thread writer([&] {
    size_t done = 0;
    while (done < up.size()) {
      ssize_t w = ::write(local.in[1], up.data() + done, up.size() - done);
      ASSERT_GT(w, 0);
      done += static_cast<size_t>(w);
    }
    // The local side ends only after the relay's end has reached it, so
    // that the relay has ended first, whatever the threads' timing.
    down_seen.wait();
    ::close(local.in[1]);
  });
  ASSERT_FALSE(rc->Send(0, down));
  ASSERT_FALSE(rc->Send(0xFFFFFFFF));
  // The relay ended first: the tunnel sends no negative acknowledgement and
  // the connection ends once the upload is in.
  std::string got_up;
  for (;;) {
    auto [type, m] = rc->Recv();
    if (type == -1) break;
    EXPECT_NE(HeaderOf(m), 0xFFFFFFFFu);
    got_up += m.substr(4);
  }
  writer.join();
  ASSERT_TRUE(run.Wait());
  EXPECT_FALSE(run.result) << run.result.Text();
  local.reader.join();
  EXPECT_TRUE(got_up == up) << got_up.size();
  EXPECT_TRUE(local.got == down) << local.got.size();
}

// The other order through threads: the local side ends first, the relay
// answers its negative acknowledgement with the rest of its bytes and its own
// end. The tunnel ends with the local side's output closed, all bytes in,
// though nobody asked for a half-close of it (a pipe's Close keeps its writer
// open once its reader was closed).
TEST_F(TunnelEngineTest, AThreadEndpointWhoseInputEndedFirstStillSeesTheEndOfItsOutput) {
  ScriptRelay relay(ca_->server_ctx);
  auto t = NewDialled(relay.URL());
  auto rc = relay.Next();
  ASSERT_NE(rc, nullptr);
  ThreadEndpoint local;
  ASSERT_TRUE(local.ok);
  Running run(t, local.pipe);
  ASSERT_EQ(::write(local.in[1], "up", 2), 2);
  ::close(local.in[1]);
  std::string got_up;
  for (;;) {
    auto [type, m] = rc->Recv();
    ASSERT_NE(type, -1) << "the relay's connection ended before the negative acknowledgement";
    if (HeaderOf(m) == 0xFFFFFFFFu) break;
    got_up += m.substr(4);
  }
  EXPECT_EQ(got_up, "up");
  const std::string down = Pattern(100000, 3);
  ASSERT_FALSE(rc->Send(0, down));
  ASSERT_FALSE(rc->Send(0xFFFFFFFF));
  local.StartReading();
  ASSERT_TRUE(run.Wait());
  EXPECT_FALSE(run.result) << run.result.Text();
  local.reader.join();  // hangs if the output was left open
  EXPECT_TRUE(local.got == down) << local.got.size();
}

// The TCP proxy closes a connection's endpoint from its own thread while the
// loop watches the socket: the tunnel sees the end and finishes, and the
// descriptor is closed only once the loop has let go of it, so a socket that
// takes the number afterwards is left alone.
TEST_F(TunnelEngineTest, AnEndpointClosedFromOutsideEndsItsTunnelAndKeepsItsNumberUntilThen) {
  ScriptRelay relay(ca_->server_ctx);
  auto t = NewDialled(relay.URL());
  auto rc = relay.Next();
  ASSERT_NE(rc, nullptr);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto pipe = NewSocketPipe(sv[0]);
  std::promise<Error> ended;
  t->StartAsync(pipe, [&](Error err) { ended.set_value(err); });
  ASSERT_FALSE(rc->Send(0, "before"));
  char buf[16];
  ASSERT_EQ(::read(sv[1], buf, 6), 6);
  ASSERT_FALSE(pipe->Close());
  // The number is still held: a new descriptor gets another one.
  int probe = ::dup(sv[1]);
  EXPECT_NE(probe, sv[0]);
  ::close(probe);
  auto [type, m] = rc->Recv();  // the end of input, as a negative acknowledgement
  ASSERT_NE(type, -1) << m;
  EXPECT_EQ(HeaderOf(m), 0xFFFFFFFFu);
  ASSERT_FALSE(rc->Send(0xFFFFFFFF));
  auto result = ended.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(result.get());
  // Now the number is free, and a socket that takes it works undisturbed.
  int again[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, again), 0);
  EXPECT_TRUE(again[0] == sv[0] || again[1] == sv[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(::write(again[0], "ok", 2), 2);
  ASSERT_EQ(::read(again[1], buf, 2), 2);
  ::close(again[0]);
  ::close(again[1]);
  ::close(sv[1]);
}

// StartAsync returns at once and reports the end; a tunnel released while it
// runs is cancelled, and its end is still reported.
TEST_F(TunnelEngineTest, AStartedTunnelReportsItsEndAndReleasingItCancelsIt) {
  ScriptRelay relay(ca_->server_ctx);
  auto t = NewDialled(relay.URL());
  auto rc = relay.Next();
  ASSERT_NE(rc, nullptr);
  LocalEnd local;
  std::promise<Error> ended;
  t->StartAsync(local.pipe, [&](Error err) { ended.set_value(err); });
  local.WriteAll("x");
  auto [type, m] = rc->Recv();
  ASSERT_NE(type, -1) << m;
  EXPECT_EQ(m.substr(4), "x");
  t.reset();
  auto result = ended.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(result.get(), ErrCanceled);
  EXPECT_EQ(local.ReadAll(), "");  // the endpoint is closed
  // A second start of one tunnel is refused.
  auto t2 = NewDialled(relay.URL());
  ASSERT_NE(relay.Next(), nullptr);
  LocalEnd local2;
  std::promise<Error> first;
  t2->StartAsync(local2.pipe, [&](Error err) { first.set_value(err); });
  std::promise<Error> second;
  t2->StartAsync(local2.pipe, [&](Error err) { second.set_value(err); });
  EXPECT_EQ(second.get_future().get().Text(), "tunnel already started");
  t2->Cancel();
  EXPECT_EQ(first.get_future().get(), ErrCanceled);
}

// A message too short for its acknowledgement header, down to an empty one,
// breaks the connection: the tunnel dials again with its counts.
TEST_F(TunnelEngineTest, EmptyAndShortMessagesAreDialledAgain) {
  ScriptRelay relay(ca_->server_ctx);
  Session session(relay, NewDialled(relay.URL()));
  auto rc = session.rc;
  ASSERT_NE(rc, nullptr);
  for (const std::string& message : {std::string(), std::string("\0", 1), std::string("\0\0\0", 3)}) {
    ASSERT_FALSE(rc->ws->WriteMessage(websocket::kBinaryMessage, reinterpret_cast<const uint8_t*>(message.data()),
                                      message.size()));
    rc = relay.Next();
    ASSERT_NE(rc, nullptr) << "no re-dial after a message of " << message.size() << " bytes";
    EXPECT_EQ(Query(rc->req.target)["pos"], "0");
  }
  ASSERT_FALSE(rc->Send(0, "fine"));
  EXPECT_TRUE(Eventually([&] { return session.tunnel->BytesReceived() == 4; }));
  session.tunnel->Cancel();
  ASSERT_TRUE(session.run.Wait());
}

}  // namespace
}  // namespace ostra::websockets

// Tests of the loop-driven WebSocket client: against the development relay
// (upgrade, echo through a relay session, large messages in bounded pieces,
// ping, closes from either side, a refused upgrade) and against a scripted
// server for the frame reader's edges (fragments, masks, control frames
// between fragments, protocol errors, the read limit).
#include <gtest/gtest.h>

#include <random>

#include "internal/logutil/logger.h"
#include "tools/devrelay/relay.h"
#include "tools/devrelay/targets.h"
#include "websocket/async_testutil.h"
#include "websocket/conn_internal.h"
#include "websocket/testutil.h"

namespace ostra::websocket {
namespace {

using namespace testutil;

// Packs `ack` into 4 bytes, most significant first, as the header the relay's data messages start
// with; for example, 0x01020304 gives the bytes 01 02 03 04, and Header4(0) gives four zero bytes.
std::string Header4(uint32_t ack) {
  return std::string{static_cast<char>(ack >> 24), static_cast<char>(ack >> 16), static_cast<char>(ack >> 8),
                     static_cast<char>(ack)};
}

class AsyncConnRelayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InstallWatchdog(120); }
  // The target starts first because the relay is fixed to its address. An ASSERT failing here
  // stops the test before its body runs.
  void SetUp() override {
    auto target = devrelay::testing::TargetServer::Start();
    ASSERT_TRUE(target.ok()) << target.error().Text();
    target_ = std::move(*target);
    devrelay::Options o;
    o.fixed_target = target_->Address();
    o.quiet = true;
    auto relay = devrelay::Relay::Start(o, logutil::DiscardLogger());
    ASSERT_TRUE(relay.ok()) << relay.error().Text();
    relay_ = std::move(*relay);
  }
  // An empty `sid` leaves the session id blank, which the relay refuses with 403 (see
  // RefusedUpgradeGivesTheStatusAndBody).
  std::string URL(const std::string& sid) {
    return "wss://127.0.0.1:" + std::to_string(relay_->Port()) + "/connect?ack=0&plt=linux-amd64&pos=0&sid=" + sid +
           "&ver=2.0.9";
  }
  // Trusts only the relay's own CA. The 10 s handshake bound makes a stuck upgrade fail the dial
  // instead of hanging the test.
  AsyncDialer Dialer() {
    AsyncDialer d;
    d.tls.root_cas_pem = relay_->CACertPEM();
    d.handshake_timeout = std::chrono::seconds(10);
    return d;
  }
  // RelayBytes joins the payloads of the relay's data messages (after their 4-byte headers).
  static std::string RelayBytes(AsyncClient& c) {
    // Keeps arrival order and skips text messages and binary ones shorter than the 4-byte header,
    // so `out` holds only the relayed payload bytes.
    std::string out;
    for (const auto& [type, m] : c.messages) {
      if (type == kBinaryMessage && m.size() >= 4) out += m.substr(4);
    }
    return out;
  }
  std::unique_ptr<devrelay::testing::TargetServer> target_;
  std::unique_ptr<devrelay::Relay> relay_;
};

// Dial returns an empty Error on success. The two sends only join into "hello, world" if both
// arrive and keep their order, and connects == 1 shows a single upgrade reached the relay.
TEST_F(AsyncConnRelayTest, UpgradesAndEchoesThroughARelaySession) {
  AsyncClient c;
  ASSERT_FALSE(c.Dial(URL("echo-session-1"), Dialer()));
  ASSERT_TRUE(c.response);
  EXPECT_EQ(c.response->status_code, 101);
  EXPECT_EQ(HeaderGet(c.response->header, "Upgrade"), "websocket");
  ASSERT_FALSE(c.Send(kBinaryMessage, Header4(0) + "Ehello"));
  ASSERT_FALSE(c.Send(kBinaryMessage, Header4(0) + ", world"));
  ASSERT_TRUE(c.WaitFor([&] { return RelayBytes(c) == "hello, world"; })) << RelayBytes(c);
  EXPECT_EQ(relay_->Status().connects, 1u);
}

TEST_F(AsyncConnRelayTest, LargeMessagesGoOutWholeAndComeBackInBoundedPieces) {
  AsyncClient c;
  ASSERT_FALSE(c.Dial(URL("echo-session-2"), Dialer()));
  // 3 << 20 is 3,145,728 random bytes, seeded with 11 so every run sends the same data.
  std::string data(3 << 20, '\0');
  std::mt19937 rng(11);
  for (char& ch : data) ch = static_cast<char>(rng());
  // One 1 MiB message and the rest in two more: each sent as one frame.
  ASSERT_FALSE(c.Send(kBinaryMessage, Header4(0) + "E" + data.substr(0, 1 << 20)));
  // The second MiB: bytes 1,048,576 to 2,097,151.
  ASSERT_FALSE(c.Send(kBinaryMessage, Header4(0) + data.substr(1 << 20, 1 << 20)));
  // The rest from 2 << 20, the third MiB. Unlike the first message, neither of these carries the
  // leading "E".
  ASSERT_FALSE(c.Send(kBinaryMessage, Header4(0) + data.substr(2 << 20)));
  // The predicate also stops on `ended`, so a connection that ends early fails the checks below at
  // once instead of waiting for bytes that never come.
  ASSERT_TRUE(c.WaitFor([&] { return RelayBytes(c).size() >= data.size() || c.ended; }));
  // The handlers fill `c`'s fields on the loop thread, so they are read under `c.mu`.
  std::lock_guard<std::mutex> lock(c.mu);
  EXPECT_FALSE(c.ended);
  EXPECT_TRUE(RelayBytes(c) == data) << "echoed bytes differ";
  size_t largest_message = 0;
  for (const auto& m : c.messages) largest_message = std::max(largest_message, m.second.size());
  // Guards the next check: if every echoed message fit in kReadChunk (65536), the bound on pieces
  // would not have been exercised.
  EXPECT_GT(largest_message, AsyncConn::kReadChunk) << "the relay sent only small messages";
  EXPECT_LE(c.largest_piece, AsyncConn::kReadChunk);
}

TEST_F(AsyncConnRelayTest, PingIsAnsweredAndWritesDrain) {
  AsyncClient c;
  ASSERT_FALSE(c.Dial(URL("ping-session"), Dialer()));
  ASSERT_FALSE(c.SendControl(kPingMessage, "are you there"));
  ASSERT_TRUE(c.WaitFor([&] { return !c.pongs.empty(); }));
  EXPECT_EQ(c.pongs[0], "are you there");
  // 126 bytes is one over the 125-byte control payload limit, so SendControl refuses it at once
  // and queues nothing.
  EXPECT_EQ(c.SendControl(kPingMessage, std::string(126, 'x')), ErrInvalidControlFrame);
  // PendingBytes is read on the loop thread, where the connection's write state lives. Zero means
  // the ping was written and the refused one left nothing behind.
  RunOn(*c.loop, [&] { EXPECT_EQ(c.conn->PendingBytes(), 0u); });
}

TEST_F(AsyncConnRelayTest, ClosesFromEitherSideEndWithTheirCode) {
  {
    // Ours: the relay answers with the same code.
    AsyncClient c;
    ASSERT_FALSE(c.Dial(URL("close-ours"), Dialer()));
    ASSERT_FALSE(c.SendControl(kCloseMessage, FormatCloseMessage(kCloseNormalClosure, "done")));
    // Once our close is queued, further data sends are refused with ErrCloseSent.
    EXPECT_EQ(c.Send(kBinaryMessage, Header4(0)), ErrCloseSent);
    ASSERT_TRUE(c.WaitFor([&] { return c.ended.has_value(); }));
    EXPECT_TRUE(IsCloseError(*c.ended, {kCloseNormalClosure})) << c.ended->Text();
  }
  {
    // The relay's: a message shorter than its header is a protocol error.
    AsyncClient c;
    ASSERT_FALSE(c.Dial(URL("close-theirs"), Dialer()));
    // Two bytes cannot hold the relay's 4-byte header, so the relay answers with close 1002 and
    // this text.
    ASSERT_FALSE(c.Send(kBinaryMessage, "ab"));
    ASSERT_TRUE(c.WaitFor([&] { return c.ended.has_value(); }));
    const auto* ce = As<CloseError>(*c.ended);
    ASSERT_NE(ce, nullptr) << c.ended->Text();
    EXPECT_EQ(ce->code, kCloseProtocolError);
    EXPECT_EQ(ce->text, "message shorter than its 4-byte header");
  }
}

TEST_F(AsyncConnRelayTest, RefusedUpgradeGivesTheStatusAndBody) {
  AsyncClient c;
  // The dial fails with ErrBadHandshake, yet the 403 response that was read is still handed to
  // `done`.
  Error err = c.Dial(URL(""), Dialer());  // no session id: refused
  EXPECT_EQ(err, ErrBadHandshake);
  ASSERT_TRUE(c.response);
  EXPECT_EQ(c.response->status_code, 403);
  EXPECT_EQ(c.response->body, "unknown session\n");
}

TEST_F(AsyncConnRelayTest, BadURLsAndHeadersFailAsDialDoes) {
  struct Case {
    std::string url;
    Header header;
    std::string text;
  } cases[] = {
      {"http://127.0.0.1/", {}, "malformed ws or wss URL"},
      {"ws://127.0.0.1:1/", {}, "websocket: the loop-driven client dials wss URLs only"},
      {URL("x"), {{"Sec-WebSocket-Key", "x"}}, "websocket: duplicate header not allowed: Sec-Websocket-Key"},
      {URL("x"), {{"X-Test", "a\r\nEvil: 1"}}, "net/http: invalid header field for \"X-Test\""},
  };
  // Each case fails inside Dial before anything is sent. The texts are compared whole, including
  // the canonical "Sec-Websocket-Key" spelling for a header field the dialer sets itself, and the
  // refusal of CR LF inside a value.
  for (const auto& tc : cases) {
    AsyncClient c;
    Error err = c.Dial(tc.url, Dialer(), tc.header);
    ASSERT_TRUE(err) << tc.url;
    EXPECT_EQ(err.Text(), tc.text);
  }
}

// A scripted server: each test gives what it does with the upgraded stream.
class AsyncConnScriptTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One CA serves every test in the suite; its root PEM is what the dialer trusts.
    ca_ = MakeTestCA().release();
    InstallWatchdog(120);
  }
  AsyncDialer Dialer() {
    AsyncDialer d;
    d.tls.root_cas_pem = ca_->root_pem;
    d.handshake_timeout = std::chrono::seconds(10);
    return d;
  }
  static TestCA* ca_;
};
TestCA* AsyncConnScriptTest::ca_ = nullptr;

TEST_F(AsyncConnScriptTest, FragmentsMasksAndControlFramesBetweenThem) {
  std::promise<Frame> pong;
  std::promise<Frame> close_answer;
  // The message is "frag" + "men" + "ted", with the ping "p1" between its fragments; the middle
  // fragment is masked with key 0x01020304. Then come an empty final binary frame and a close 1001
  // "bye".
  TLSTestServer server(ca_->server_ctx, [&](std::shared_ptr<Stream> s, int) {
    if (!Upgrade(*s).ok()) return;
    // A fragmented text message with a ping between its fragments, the
    // second fragment masked; an empty message; then a close.
    std::string bytes = EncodeFrame(0x01, "frag") + EncodeFrame(0x89, "p1") + EncodeFrame(0x00, "men", 0x01020304) +
                        EncodeFrame(0x80, "ted") + EncodeFrame(0x82, "") + EncodeFrame(0x88, CloseBody(1001, "bye"));
    // Sent a byte at a time, so every header and payload arrives split.
    for (char ch : bytes) {
      if (WriteAll(*s, std::string(1, ch))) return;
    }
    // The first frame back should be the pong and the second the close answer. Each promise is set
    // even on a read failure, so the get() calls below cannot block forever.
    auto f = ReadFrame(*s);
    pong.set_value(f.ok() ? *f : Frame{});
    f = ReadFrame(*s);
    close_answer.set_value(f.ok() ? *f : Frame{});
  });
  AsyncClient c;
  ASSERT_FALSE(c.Dial(server.URL("/x"), Dialer()));
  ASSERT_TRUE(c.WaitFor([&] { return c.ended.has_value(); }));
  {
    std::lock_guard<std::mutex> lock(c.mu);
    ASSERT_EQ(c.messages.size(), 2u);
    // The ping between fragments did not split the message, and the masked fragment was unmasked
    // in place.
    EXPECT_EQ(c.messages[0], (std::pair<int, std::string>{kTextMessage, "fragmented"}));
    // A final frame with no payload still yields one message, with an empty payload.
    EXPECT_EQ(c.messages[1], (std::pair<int, std::string>{kBinaryMessage, ""}));
    const auto* ce = As<CloseError>(*c.ended);
    ASSERT_NE(ce, nullptr) << c.ended->Text();
    EXPECT_EQ(ce->code, kCloseGoingAway);
    EXPECT_EQ(ce->text, "bye");
  }
  Frame p = pong.get_future().get();
  EXPECT_EQ(p.opcode, kPongMessage);
  EXPECT_EQ(p.payload, "p1");
  // Frames this client writes carry no masking key.
  EXPECT_FALSE(p.masked);
  Frame cl = close_answer.get_future().get();
  EXPECT_EQ(cl.opcode, kCloseMessage);
  // The answer repeats the peer's code (1001) without its reason text.
  EXPECT_EQ(cl.payload, CloseBody(1001));
}

TEST_F(AsyncConnScriptTest, ProtocolErrorsSendClose1002AndEndTheConnection) {
  struct Case {
    std::string frames;
    std::string error;
  } cases[] = {
      {EncodeFrame(0xC2, "x"), "websocket: unexpected reserved bits 0x40"},
      {EncodeFrame(0x80, "x"), "websocket: continuation after final message frame"},
      {EncodeFrame(0x02, "a") + EncodeFrame(0x82, "b"), "websocket: message start before final message frame"},
      {EncodeFrame(0x09, "x"), "websocket: control frame not final"},
      {EncodeFrame(0x89, std::string(126, 'x')), "websocket: control frame length > 125"},
      {EncodeFrame(0x83, "x"), "websocket: unknown opcode 3"},
      {EncodeFrame(0x88, "x"), "websocket: invalid close code"},
      {EncodeFrame(0x88, CloseBody(1005)), "websocket: invalid close code"},
      {EncodeFrame(0x88, CloseBody(1000, "\xff")), "websocket: invalid utf8 payload in close frame"},
  };
  // 0xC2 is FIN plus reserved bit 0x40 on a binary opcode. 0x80 continues when no message is open,
  // and 0x02 then 0x82 starts a new message inside an open one. A one-byte close body ("x") holds
  // no code, and 1005 may not appear on the wire. Each case gets a fresh server and client.
  for (const auto& tc : cases) {
    std::promise<Frame> answer;
    TLSTestServer server(ca_->server_ctx, [&](std::shared_ptr<Stream> s, int) {
      if (!Upgrade(*s).ok() || WriteAll(*s, tc.frames)) return;
      auto f = ReadFrame(*s);
      answer.set_value(f.ok() ? *f : Frame{});
    });
    AsyncClient c;
    ASSERT_FALSE(c.Dial(server.URL("/x"), Dialer()));
    ASSERT_TRUE(c.WaitFor([&] { return c.ended.has_value(); }));
    EXPECT_EQ(c.ended->Text(), tc.error);
    Frame f = answer.get_future().get();
    EXPECT_EQ(f.opcode, kCloseMessage) << tc.error;
    ASSERT_GE(f.payload.size(), 2u) << tc.error;
    // Only the 2-byte code is compared; a reason may follow it.
    EXPECT_EQ(f.payload.substr(0, 2), CloseBody(kCloseProtocolError)) << tc.error;
  }
}

TEST_F(AsyncConnScriptTest, ReadLimitRefusesALongerMessageWith1009) {
  std::promise<Frame> answer;
  TLSTestServer server(ca_->server_ctx, [&](std::shared_ptr<Stream> s, int) {
    if (!Upgrade(*s).ok()) return;
    // 100 bytes in two frames: within the limit; then 101 bytes across two.
    if (WriteAll(*s, EncodeFrame(0x02, std::string(50, 'a')) + EncodeFrame(0x80, std::string(50, 'b')) +
                         EncodeFrame(0x02, std::string(60, 'c')) + EncodeFrame(0x80, std::string(41, 'd')))) {
      return;
    }
    auto f = ReadFrame(*s);
    answer.set_value(f.ok() ? *f : Frame{});
  });
  AsyncClient c;
  AsyncDialer d = Dialer();
  d.read_limit = 100;
  ASSERT_FALSE(c.Dial(server.URL("/x"), d));
  ASSERT_TRUE(c.WaitFor([&] { return c.ended.has_value(); }));
  EXPECT_EQ(*c.ended, ErrReadLimit);
  {
    std::lock_guard<std::mutex> lock(c.mu);
    ASSERT_EQ(c.messages.size(), 1u);
    // Only the first message reaches on_data; nothing of the refused one appears.
    EXPECT_EQ(c.messages[0].second, std::string(50, 'a') + std::string(50, 'b'));
  }
  Frame f = answer.get_future().get();
  EXPECT_EQ(f.opcode, kCloseMessage);
  // The refusal sends close 1009 with no reason text.
  EXPECT_EQ(f.payload, CloseBody(kCloseMessageTooBig));
}

TEST_F(AsyncConnScriptTest, StreamEndingMidFrameIsAbnormalClosure) {
  TLSTestServer server(ca_->server_ctx, [&](std::shared_ptr<Stream> s, int) {
    if (!Upgrade(*s).ok()) return;
    // Only the first 5 bytes of this frame are written before the write side closes, so the stream
    // ends inside the frame.
    std::string frame = EncodeFrame(0x82, "truncated");
    (void)WriteAll(*s, frame.substr(0, 5));
    s->CloseWrite();
  });
  AsyncClient c;
  ASSERT_FALSE(c.Dial(server.URL("/x"), Dialer()));
  ASSERT_TRUE(c.WaitFor([&] { return c.ended.has_value(); }));
  EXPECT_TRUE(IsCloseError(*c.ended, {kCloseAbnormalClosure})) << c.ended->Text();
  // An end of stream mid-frame is reported as close 1006 with "unexpected EOF", not as a plain I/O
  // error.
  EXPECT_EQ(c.ended->Text(), "websocket: close 1006 (abnormal closure): unexpected EOF");
}

TEST_F(AsyncConnScriptTest, UpgradeThatIsNeverAnsweredEndsByDeadlineOrCancel) {
  // The server reads the upgrade request and then keeps reading without answering, so the client's
  // upgrade waits until the deadline or a cancel ends it.
  TLSTestServer server(ca_->server_ctx, [](std::shared_ptr<Stream> s, int) {
    (void)ReadRequest(*s);
    uint8_t b;
    while (!s->Read(&b, 1).err) {
    }
  });
  {
    AsyncClient c;
    AsyncDialer d = Dialer();
    d.handshake_timeout = std::chrono::milliseconds(300);
    auto start = std::chrono::steady_clock::now();
    Error err = c.Dial(server.URL("/x"), d);
    EXPECT_TRUE(Is(err, ErrTimeout)) << err.Text();
    // Allows 50 ms of slack below the 300 ms timeout.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  }
  {
    AsyncClient c;
    AsyncDialer d = Dialer();
    d.handshake_timeout = std::chrono::seconds(30);
    auto start = std::chrono::steady_clock::now();
    std::thread canceller;
    Error err = c.Dial(server.URL("/x"), d, {}, [&](AsyncConn& conn) {
      // Cancelled from another thread once the upgrade waits.
      canceller = std::thread([cancel = conn.Canceller()] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel();
      });
    });
    // Joined before the checks so the thread never outlives this scope.
    canceller.join();
    EXPECT_TRUE(Is(err, ErrInterrupted)) << err.Text();
    // Far below the 30 s timeout, so the cancel, not the deadline, ended the dial.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

// Frames that arrive in the same read as the 101 answer wait, like any
// other input, while the owner has paused reading (the tunnel does until it
// runs): none is handed on before ResumeReading, and none is lost.
TEST_F(AsyncConnScriptTest, FramesRightBehindTheAnswerWaitWhileReadingIsPaused) {
  TLSTestServer server(ca_->server_ctx, [&](std::shared_ptr<Stream> s, int) {
    Result<Request> req = ReadRequest(*s);
    if (!req.ok()) return;
    // A missing key gives an empty string here, and the accept value would then not match the
    // client's key.
    auto key = req.value().header.find("Sec-Websocket-Key");
    std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: " +
                       ComputeAcceptKey(key == req.value().header.end() ? "" : key->second) + "\r\n\r\n";
    // The answer head and two frames go out in one write, so the frames can arrive in the same
    // read as the head and be held behind it.
    if (WriteAll(*s, head + EncodeFrame(0x82, "early") + EncodeFrame(0x82, "second"))) return;
    // A frame that waits in the socket, not among the held bytes, when
    // reading resumes: it must not overtake them.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (WriteAll(*s, EncodeFrame(0x82, "later"))) return;
    char c;
    (void)s->Read(reinterpret_cast<uint8_t*>(&c), 1);  // held until the client closes
  });
  AsyncClient c;
  // Reading is paused from the dial callback, before any frame after the head is handed on.
  ASSERT_FALSE(c.Dial(server.URL("/x"), Dialer(), {}, [](AsyncConn& conn) { conn.PauseReading(); }));
  // Gives the held frames and "later" time to arrive; none may be delivered while reading is
  // paused.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard<std::mutex> lock(c.mu);
    EXPECT_TRUE(c.messages.empty()) << c.messages.size() << " messages while reading was paused";
  }
  // ResumeReading must run on the loop thread.
  RunOn(*c.loop, [&] { c.conn->ResumeReading(); });
  ASSERT_TRUE(c.WaitFor([&] { return c.messages.size() == 3; }));
  std::lock_guard<std::mutex> lock(c.mu);
  EXPECT_EQ(c.messages[0].second, "early");
  EXPECT_EQ(c.messages[1].second, "second");
  // The order early, second, later shows that the held bytes went out before the frame that waited
  // in the socket.
  EXPECT_EQ(c.messages[2].second, "later");
}

}  // namespace
}  // namespace ostra::websocket

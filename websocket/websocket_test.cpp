// WebSocket client against a raw TLS server on 127.0.0.1: the reader's frame
// cases, the frames the writer puts on the wire, the handshake checks,
// compression, TLS verification and the misuse checks.
#include "websocket/websocket.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <zlib.h>

#include <future>
#include <thread>

#include "internal/base/format.h"
#include "websocket/testutil.h"

namespace ostra::websocket {
namespace {

using namespace testutil;

// Byte i is (i*7 + i/256 + seed) & 0xFF. For example, i = 0 gives seed, and i = 300 with seed 1
// gives 2102 & 0xFF = 54. The i/256 term shifts each 256-byte block, so a payload that was shifted
// or dropped by a whole block still compares unequal.
std::string Pattern(size_t n, int seed = 1) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + (i >> 8) + static_cast<size_t>(seed)) & 0xFF);
  return s;
}

// Describe renders a frame for comparisons: opcode, FIN, RSV, mask bit, payload.
std::string Describe(const Frame& f) {
  // Comparing rendered strings makes gtest print every field of both frames on a mismatch.
  return Sprintf("op=%d fin=%t rsv=%x masked=%t %q", f.opcode, f.fin, f.rsv, f.masked, f.payload);
}
std::string Want(int opcode, std::string payload) {
  // The expected form of a frame this client writes: final, no RSV bits, unmasked.
  return Describe(Frame{true, 0, opcode, false, std::move(payload)});
}

class WebSocketTest : public ::testing::Test {
 protected:
  // The CA is released into a static pointer that is never freed, so its server context stays
  // valid for every test and every server in the process.
  static void SetUpTestSuite() {
    ca_ = MakeTestCA().release();
    InstallWatchdog(60);
  }
  Dialer MakeDialer() const {
    Dialer d;
    d.tls.root_cas_pem = ca_->root_pem;
    // The writer test depends on these sizes: with a 66560-byte write buffer, a 200000-byte
    // message becomes frames of 66560, 66560, 66560 and 320 bytes.
    d.read_buffer_size = 66560;
    d.write_buffer_size = 66560;
    return d;
  }
  static TestCA* ca_;
};
TestCA* WebSocketTest::ca_ = nullptr;

// ReadAll reads a message to its end; returns the bytes and the error that ended it (empty at EOF).
std::pair<std::string, Error> ReadAll(Reader& r) {
  // Bytes that arrive with an error are still kept. ErrEOF, the normal end of a message, is turned
  // into an empty error so callers can tell a complete message from a failed one.
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    IOResult got = r.Read(buf, sizeof buf);
    out.append(reinterpret_cast<const char*>(buf), got.n);
    if (got.err == ErrEOF) return {out, Error()};
    if (got.err) return {out, got.err};
  }
}

// One scenario for the reader: the raw bytes the server sends, what NextReader and the message
// reader should yield, and every frame the client is expected to send back.
struct ReadCase {
  const char* name;
  std::string frames;               // what the server sends after the handshake
  bool end_stream;                  // the server then ends its sending direction
  int want_type;                    // -1 when NextReader fails
  std::string want_payload;         // bytes read before the end or the error
  std::string want_err;             // "" for a complete message
  std::vector<std::string> want_replies;  // frames the client sent back
};

TEST_F(WebSocketTest, ReaderFrameCases) {
  const std::string big = Pattern(70000);
  const std::string mid = Pattern(300);
  // Among the cases: close replies echo only the code, so 1001 "bye" gets CloseBody(1001) back;
  // invalid codes are answered with 1002 and the reason text. In "stream ends inside a frame", the
  // header announces 5 bytes but only "he" arrives, so those 2 bytes are read before the 1006
  // error.
  const std::vector<ReadCase> cases = {
      {"unmasked binary", EncodeFrame(0x82, "hello"), false, 2, "hello", "", {}},
      {"masked binary", EncodeFrame(0x82, "hello", 0x01020304), false, 2, "hello", "", {}},
      {"masked 64-bit length", EncodeFrame(0x82, big, 0xA1B2C3D4), false, 2, big, "", {}},
      {"16-bit length text", EncodeFrame(0x81, mid), false, 1, mid, "", {}},
      {"fragments with a ping between",
       EncodeFrame(0x01, "ab") + EncodeFrame(0x89, "p1") + EncodeFrame(0x00, "cd", 7) + EncodeFrame(0x80, "ef"),
       false, 1, "abcdef", "", {Want(10, "p1")}},
      {"ping before the message", EncodeFrame(0x89, "hi", 9) + EncodeFrame(0x82, "x"), false, 2, "x", "",
       {Want(10, "hi")}},
      {"pong is ignored", EncodeFrame(0x8A, "x") + EncodeFrame(0x82, "y"), false, 2, "y", "", {}},
      {"close 1000", EncodeFrame(0x88, CloseBody(1000)), false, -1, "", "websocket: close 1000 (normal)",
       {Want(8, CloseBody(1000))}},
      {"masked close 1001", EncodeFrame(0x88, CloseBody(1001, "bye"), 5), false, -1, "",
       "websocket: close 1001 (going away): bye", {Want(8, CloseBody(1001))}},
      {"close 3000 with text", EncodeFrame(0x88, CloseBody(3000, "done")), false, -1, "", "websocket: close 3000: done",
       {Want(8, CloseBody(3000))}},
      {"empty close", EncodeFrame(0x88, ""), false, -1, "", "websocket: close 1005 (no status)", {Want(8, "")}},
      {"close 1004", EncodeFrame(0x88, CloseBody(1004)), false, -1, "", "websocket: invalid close code",
       {Want(8, CloseBody(1002, "invalid close code"))}},
      {"close 2000", EncodeFrame(0x88, CloseBody(2000)), false, -1, "", "websocket: invalid close code",
       {Want(8, CloseBody(1002, "invalid close code"))}},
      {"close of one byte", EncodeFrame(0x88, "\x03"), false, -1, "", "websocket: invalid close code",
       {Want(8, CloseBody(1002, "invalid close code"))}},
      {"close text not utf8", EncodeFrame(0x88, CloseBody(1000, "\xff\xfe")), false, -1, "",
       "websocket: invalid utf8 payload in close frame",
       {Want(8, CloseBody(1002, "invalid utf8 payload in close frame"))}},
      {"rsv1 without compression", EncodeFrame(0xC2, "x"), false, -1, "", "websocket: unexpected reserved bits 0x40",
       {Want(8, CloseBody(1002, "unexpected reserved bits 0x40"))}},
      {"rsv2 and rsv3", EncodeFrame(0xB2, "x"), false, -1, "", "websocket: unexpected reserved bits 0x30",
       {Want(8, CloseBody(1002, "unexpected reserved bits 0x30"))}},
      {"unknown opcode", EncodeFrame(0x83, "x"), false, -1, "", "websocket: unknown opcode 3",
       {Want(8, CloseBody(1002, "unknown opcode 3"))}},
      {"control frame too long", EncodeFrame(0x89, std::string(126, 'p')), false, -1, "",
       "websocket: control frame length > 125", {Want(8, CloseBody(1002, "control frame length > 125"))}},
      {"control frame not final", EncodeFrame(0x09, "x"), false, -1, "", "websocket: control frame not final",
       {Want(8, CloseBody(1002, "control frame not final"))}},
      {"continuation without a message", EncodeFrame(0x80, "x"), false, -1, "",
       "websocket: continuation after final message frame",
       {Want(8, CloseBody(1002, "continuation after final message frame"))}},
      {"message start inside a message", EncodeFrame(0x01, "ab") + EncodeFrame(0x82, "cd"), false, 1, "ab",
       "websocket: message start before final message frame",
       {Want(8, CloseBody(1002, "message start before final message frame"))}},
      {"stream ends inside a frame", "\x82\x05he", true, 2, "he",
       "websocket: close 1006 (abnormal closure): unexpected EOF", {}},
      {"stream ends inside a header", "\x82", true, -1, "", "websocket: close 1006 (abnormal closure): unexpected EOF",
       {}},
      {"stream ends between messages", EncodeFrame(0x82, "a"), true, 2, "a", "", {}},
  };
  for (const ReadCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::promise<std::vector<std::string>> replies;
    // The server writes all the case's frames in one call, then records every frame the client
    // sends until its read fails. The promise is set on every path, including a failed upgrade.
    TLSTestServer server(ca_->server_ctx, [&](std::shared_ptr<Stream> s, int) {
      std::vector<std::string> got;
      if (Upgrade(*s).ok() && !WriteAll(*s, tc.frames)) {
        // Half-closing only the sending side lets the client see end of stream while the server
        // can still read the client's replies.
        if (tc.end_stream) s->CloseWrite();
        for (;;) {
          Result<Frame> f = ReadFrame(*s);
          if (!f.ok()) break;
          got.push_back(Describe(f.value()));
        }
      }
      replies.set_value(got);
    });
    DialResult d = Dial(MakeDialer(), server.URL("/"), {});
    ASSERT_FALSE(d.err) << d.err.Text();
    NextReaderResult next = d.conn->NextReader();
    std::string payload;
    Error err = next.err;
    EXPECT_EQ(next.type, tc.want_type);
    // The message body is read only when NextReader succeeded; otherwise the NextReader error is
    // the one compared.
    if (!err) std::tie(payload, err) = ReadAll(*next.reader);
    EXPECT_EQ(payload, tc.want_payload);
    EXPECT_EQ(err ? err.Text() : "", tc.want_err);
    if (tc.want_type == 2 && tc.want_err.empty() && tc.end_stream) {
      // The stream ended cleanly after the message: the next read reports it.
      err = d.conn->NextReader().err;
      EXPECT_EQ(err.Text(), "websocket: close 1006 (abnormal closure): unexpected EOF");
    }
    if (err) {
      // A failed connection keeps its error, however often it is asked.
      for (int i = 0; i < 1100; ++i) {
        NextReaderResult again = d.conn->NextReader();
        ASSERT_EQ(again.err.Text(), err.Text()) << "call " << i;
      }
    }
    // Closing the client ends the server's ReadFrame loop, which sets the promise. Without it, the
    // wait below would time out, and the server destructor at the end of the iteration would block
    // joining the handler.
    d.conn->Close();
    auto fut = replies.get_future();
    // The ten-second bound makes a stuck server fail this case instead of waiting for the
    // sixty-second watchdog.
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(fut.get(), tc.want_replies);
  }
}

// CaptureServer answers the handshake and records every frame the client sends.
struct CaptureServer {
  // The handler runs on a server thread, so frames is guarded by mu. done is set once the client's
  // stream ends or breaks.
  explicit CaptureServer(SSL_CTX* ctx)
      : server(ctx, [this](std::shared_ptr<Stream> s, int) {
          if (Upgrade(*s).ok()) {
            for (;;) {
              Result<Frame> f = ReadFrame(*s);
              if (!f.ok()) break;
              std::lock_guard<std::mutex> lock(mu);
              frames.push_back(f.value());
            }
          }
          done.set_value();
        }) {}
  std::vector<Frame> Wait() {
    // A promise's future can be taken only once, so Wait may be called only once per
    // CaptureServer.
    auto fut = done.get_future();
    EXPECT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    std::lock_guard<std::mutex> lock(mu);
    return frames;
  }
  std::mutex mu;  // guards frames
  std::vector<Frame> frames;
  std::promise<void> done;
  // server is declared last, so it is built after the mu, frames and done its handler uses, and
  // destroyed first. Its destructor joins the handler thread before those members go away.
  TLSTestServer server;
};

TEST_F(WebSocketTest, FiveByteMessageIsSevenUnmaskedBytes) {
  std::promise<std::string> raw;
  TLSTestServer server(ca_->server_ctx, [&](std::shared_ptr<Stream> s, int) {
    std::string got(7, '\0');
    // Reading exactly 7 bytes captures one frame: 0x82 (FIN, binary), 0x05 (mask bit clear, length
    // 5) and the 5 payload bytes. A masked frame would need 4 more bytes for the key.
    if (Upgrade(*s).ok()) ReadFull(*s, reinterpret_cast<uint8_t*>(got.data()), 7);
    raw.set_value(got);
  });
  DialResult d = Dial(MakeDialer(), server.URL("/"), {});
  ASSERT_FALSE(d.err) << d.err.Text();
  ASSERT_FALSE(d.conn->WriteMessage(kBinaryMessage, reinterpret_cast<const uint8_t*>("hello"), 5));
  auto fut = raw.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(fut.get(), std::string("\x82\x05hello", 7));
  d.conn->Close();
}

TEST_F(WebSocketTest, WriterFragmentsAtTheBufferSizeAndMasksNothing) {
  CaptureServer cap(ca_->server_ctx);
  DialResult d = Dial(MakeDialer(), cap.server.URL("/"), {});
  ASSERT_FALSE(d.err) << d.err.Text();
  // 200000 bytes in 30001-byte pieces gives six full pieces and a last one of 19994. The frames
  // are still cut at 66560 bytes.
  const std::string msg = Pattern(200000);
  {
    auto w = d.conn->NextWriter(kBinaryMessage);
    ASSERT_TRUE(w.ok());
    // Written in uneven pieces: the frames depend on the buffer, not on the calls.
    for (size_t off = 0; off < msg.size(); off += 30001) {
      size_t k = std::min<size_t>(30001, msg.size() - off);
      ASSERT_FALSE(w.value()->Write(reinterpret_cast<const uint8_t*>(msg.data()) + off, k).err);
    }
    ASSERT_FALSE(w.value()->Close());
    EXPECT_EQ(w.value()->Write(reinterpret_cast<const uint8_t*>("x"), 1).err, ErrWriteClosed);
    EXPECT_EQ(w.value()->Close(), ErrWriteClosed);
  }
  // An empty message is one final frame of no bytes.
  ASSERT_FALSE(d.conn->WriteMessage(kTextMessage, nullptr, 0));
  // A default time_point, the clock's epoch, is passed as the deadline here and the test expects
  // success. A deadline one second in the past fails with ErrWriteTimeout in the next test.
  ASSERT_FALSE(d.conn->WriteControl(kPingMessage, "p", {}));
  ASSERT_FALSE(d.conn->WriteControl(kPongMessage, "q", std::chrono::system_clock::now() + std::chrono::seconds(5)));
  ASSERT_FALSE(d.conn->WriteControl(kCloseMessage, CloseBody(1000), {}));
  // After a close frame every write fails.
  EXPECT_EQ(d.conn->WriteControl(kPingMessage, "", {}), ErrCloseSent);
  EXPECT_EQ(d.conn->NextWriter(kBinaryMessage).error(), ErrCloseSent);
  d.conn->Close();

  std::vector<Frame> frames = cap.Wait();
  // Four data frames, then the empty text, ping, pong and close frames. The ping attempted after
  // the close frame is not on the wire.
  ASSERT_EQ(frames.size(), 8u);
  std::string joined;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(frames[i].opcode, i == 0 ? 2 : 0);
    EXPECT_EQ(frames[i].fin, i == 3);
    EXPECT_FALSE(frames[i].masked);
    // The payloads are 66560, 66560, 66560 and then 200000 - 199680 = 320 bytes.
    EXPECT_EQ(frames[i].payload.size(), i < 3 ? 66560u : 200000u - 3 * 66560u);
    joined += frames[i].payload;
  }
  EXPECT_EQ(joined, msg);
  EXPECT_EQ(Describe(frames[4]), Want(1, ""));
  EXPECT_EQ(Describe(frames[5]), Want(9, "p"));
  EXPECT_EQ(Describe(frames[6]), Want(10, "q"));
  EXPECT_EQ(Describe(frames[7]), Want(8, CloseBody(1000)));
}

TEST_F(WebSocketTest, WriterRefusesBadTypesOversizedControlsAndLateDeadlines) {
  CaptureServer cap(ca_->server_ctx);
  DialResult d = Dial(MakeDialer(), cap.server.URL("/"), {});
  ASSERT_FALSE(d.err) << d.err.Text();
  // Opcode 3 is not a message type, so no writer is made. A writer for a ping is accepted at
  // creation, and its length is checked only at Close.
  EXPECT_EQ(d.conn->NextWriter(3).error(), ErrBadWriteMessageType);
  EXPECT_EQ(d.conn->WriteControl(kBinaryMessage, "", {}), ErrBadWriteMessageType);
  EXPECT_EQ(d.conn->WriteControl(kPingMessage, std::string(126, 'x'), {}), ErrInvalidControlFrame);
  EXPECT_EQ(d.conn->WriteControl(kPingMessage, "", std::chrono::system_clock::now() - std::chrono::seconds(1)),
            ErrWriteTimeout);
  auto w = d.conn->NextWriter(kPingMessage);
  ASSERT_TRUE(w.ok());
  std::string long_ping(126, 'x');
  w.value()->Write(reinterpret_cast<const uint8_t*>(long_ping.data()), long_ping.size());
  // The oversized ping is refused at Close and sends nothing, so only the two binary frames reach
  // the capture server.
  EXPECT_EQ(w.value()->Close(), ErrInvalidControlFrame);
  // A writer left open is finished by the next NextWriter.
  auto first = d.conn->NextWriter(kBinaryMessage);
  ASSERT_TRUE(first.ok());
  first.value()->Write(reinterpret_cast<const uint8_t*>("one"), 3);
  // Opening the second writer finishes the first, so "one" goes out as a complete final frame
  // before "two", and the first writer then reports ErrWriteClosed.
  auto second = d.conn->NextWriter(kBinaryMessage);
  ASSERT_TRUE(second.ok());
  second.value()->Write(reinterpret_cast<const uint8_t*>("two"), 3);
  ASSERT_FALSE(second.value()->Close());
  EXPECT_EQ(first.value()->Write(reinterpret_cast<const uint8_t*>("x"), 1).err, ErrWriteClosed);
  d.conn->Close();
  std::vector<Frame> frames = cap.Wait();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(Describe(frames[0]), Want(2, "one"));
  EXPECT_EQ(Describe(frames[1]), Want(2, "two"));
}

TEST_F(WebSocketTest, PingIsAnsweredWhileNextReaderWaits) {
  // The server sends the data message only after reading a matching pong. NextReader can return
  // only if the client answers the ping while blocked waiting for data.
  TLSTestServer server(ca_->server_ctx, [&](std::shared_ptr<Stream> s, int) {
    if (!Upgrade(*s).ok()) return;
    WriteAll(*s, EncodeFrame(0x89, "are you there"));
    Result<Frame> pong = ReadFrame(*s);
    // Only a correct pong releases the message the client waits for.
    if (pong.ok() && Describe(pong.value()) == Want(10, "are you there")) WriteAll(*s, EncodeFrame(0x82, "yes"));
  });
  DialResult d = Dial(MakeDialer(), server.URL("/"), {});
  ASSERT_FALSE(d.err) << d.err.Text();
  NextReaderResult next = d.conn->NextReader();
  ASSERT_FALSE(next.err) << next.err.Text();
  EXPECT_EQ(ReadAll(*next.reader).first, "yes");
  d.conn->Close();
}

TEST_F(WebSocketTest, ConcurrentDataWritersAbort) {
  // EXPECT_DEATH runs the block in a child process, and the child must end with this message. The
  // 64 MiB write fills the socket buffers because the server sleeps without reading. After 1.5
  // seconds, NextWriter on another thread meets a writer still inside Write, which is expected to
  // abort; blocked.join is never reached.
  EXPECT_DEATH(
      {
        TLSTestServer server(ca_->server_ctx, [](std::shared_ptr<Stream> s, int) {
          if (Upgrade(*s).ok()) std::this_thread::sleep_for(std::chrono::seconds(20));  // never reads
        });
        DialResult d = Dial(MakeDialer(), server.URL("/"), {});
        auto w = d.conn->NextWriter(kBinaryMessage);
        const std::string big(64 << 20, 'x');
        std::atomic<bool> writing{false};
        std::thread blocked([&] {
          writing.store(true);
          w.value()->Write(reinterpret_cast<const uint8_t*>(big.data()), big.size());
        });
        // The writer blocks once the socket buffers are full: the server never reads.
        while (!writing.load()) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        (void)d.conn->NextWriter(kBinaryMessage);
        blocked.join();
      },
      "concurrent write to websocket connection");
}

// ---- Handshake ----

struct HandshakeCase {
  const char* name;
  // The server does not compute "ACCEPT" itself; it is swapped for the key derived from the
  // request, so a case can place a correct accept value among otherwise wrong headers.
  std::string response;  // "" = a correct 101; "ACCEPT" in it is replaced by the right key
  std::string want_err;
  int want_status;
  std::string want_body;
};

TEST_F(WebSocketTest, HandshakeAnswers) {
  const std::string long_body(5000, 'b');
  // A Connection value holding two tokens is refused even though one of them is Upgrade. A deflate
  // offer is refused unless it carries both no_context_takeover parameters; the accepted form is
  // in NegotiatedCompressionBothWays.
  const std::vector<HandshakeCase> cases = {
      {"forbidden", "HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\n\r\nforbidden", "websocket: bad handshake", 403,
       "forbidden"},
      {"long body kept to 1024 bytes",
       "HTTP/1.1 500 Oops\r\nContent-Length: 5000\r\n\r\n" + long_body, "websocket: bad handshake", 500,
       long_body.substr(0, 1024)},
      {"connection with two tokens",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
       "Sec-WebSocket-Accept: ACCEPT\r\n\r\n",
       "websocket: bad handshake", 101, ""},
      {"wrong upgrade",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ACCEPT\r\n\r\n",
       "websocket: bad handshake", 101, ""},
      {"wrong accept key",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       "websocket: bad handshake", 101, ""},
      {"case of the values does not matter",
       "HTTP/1.1 101 Switching Protocols\r\nupgrade: WebSocket\r\nconnection: UPGRADE\r\n"
       "sec-websocket-accept: ACCEPT\r\n\r\n",
       "", 101, ""},
      {"deflate without parameters",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ACCEPT\r\n"
       "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
       "websocket: invalid compression negotiation", 101, ""},
      {"deflate with one parameter",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ACCEPT\r\n"
       "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover\r\n\r\n",
       "websocket: invalid compression negotiation", 101, ""},
  };
  for (const HandshakeCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    TLSTestServer server(ca_->server_ctx, [&](std::shared_ptr<Stream> s, int) {
      Result<Request> req = ReadRequest(*s);
      if (!req.ok()) return;
      std::string resp = tc.response;
      if (size_t at = resp.find("ACCEPT"); at != std::string::npos) {
        resp.replace(at, 6, ComputeAcceptKey(req.value().header["Sec-Websocket-Key"]));
      }
      WriteAll(*s, resp);
      uint8_t b;
      s->Read(&b, 1);  // until the client goes away
    });
    DialResult d = Dial(MakeDialer(), server.URL("/"), {});
    EXPECT_EQ(d.err ? d.err.Text() : "", tc.want_err);
    // The response is present on failure too, so the status and the body (cut to 1024 bytes) can
    // be checked for refused handshakes.
    ASSERT_TRUE(d.response.has_value());
    EXPECT_EQ(d.response->status_code, tc.want_status);
    EXPECT_EQ(d.response->body, tc.want_body);
    // A connection is returned exactly when no error is expected.
    EXPECT_EQ(d.conn == nullptr, !tc.want_err.empty());
    if (d.conn) d.conn->Close();
  }
}

TEST_F(WebSocketTest, RequestCarriesTheUpgradeHeadersAndTheCallersHeaders) {
  std::promise<Request> seen;
  TLSTestServer server(ca_->server_ctx, [&](std::shared_ptr<Stream> s, int) {
    Result<Request> req = Upgrade(*s);
    if (req.ok()) seen.set_value(req.value());
    uint8_t b;
    s->Read(&b, 1);
  });
  // The lower-case "origin" must reach the server; ReadRequest canonicalizes names, so it is
  // looked up as "Origin" below.
  Header h = {{"Cookie", "a=1; b=2"}, {"origin", "https://relay.test"}, {"User-Agent", "OstraLink/test"}};
  DialResult d = Dial(MakeDialer(), server.URL("/connect?b=2&a=%201"), h);
  ASSERT_FALSE(d.err) << d.err.Text();
  EXPECT_EQ(d.response->status_code, 101);
  EXPECT_TRUE(d.response->body.empty());
  auto fut = seen.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Request req = fut.get();
  EXPECT_EQ(req.method, "GET");
  // The query, including "%20", must reach the server as written, without being decoded or
  // reordered.
  EXPECT_EQ(req.target, "/connect?b=2&a=%201");
  EXPECT_EQ(req.header["Host"], Sprintf("127.0.0.1:%d", server.port()));
  EXPECT_EQ(req.header["Upgrade"], "websocket");
  EXPECT_EQ(req.header["Connection"], "Upgrade");
  EXPECT_EQ(req.header["Sec-Websocket-Version"], "13");
  EXPECT_EQ(req.header["Cookie"], "a=1; b=2");
  EXPECT_EQ(req.header["Origin"], "https://relay.test");
  EXPECT_EQ(req.header["User-Agent"], "OstraLink/test");
  unsigned char raw[32];
  int n = EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(req.header["Sec-Websocket-Key"].data()),
                          static_cast<int>(req.header["Sec-Websocket-Key"].size()));
  // The 24 Base64 characters decode to 18 bytes, which fits in raw[32].
  EXPECT_EQ(n, 18);  // 16 bytes plus the padding of the Base64 block
  d.conn->Close();
}

TEST_F(WebSocketTest, HostHeaderReplacesTheRequestHost) {
  std::promise<Request> seen;
  TLSTestServer server(ca_->server_ctx, [&](std::shared_ptr<Stream> s, int) {
    Result<Request> req = Upgrade(*s);
    if (req.ok()) seen.set_value(req.value());
    uint8_t b;
    s->Read(&b, 1);
  });
  // A caller's Host header replaces the host taken from the URL, and the empty path is sent as
  // "/".
  DialResult d = Dial(MakeDialer(), server.URL(""), {{"Host", "relay.example:8443"}});
  ASSERT_FALSE(d.err) << d.err.Text();
  auto fut = seen.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Request req = fut.get();
  EXPECT_EQ(req.header["Host"], "relay.example:8443");
  EXPECT_EQ(req.target, "/");
  d.conn->Close();
}

TEST_F(WebSocketTest, DialRefusesBadURLsAndReservedHeaders) {
  // The URLs are refused for the wrong scheme, no scheme, and user information before the host.
  for (const char* url : {"http://127.0.0.1/", "127.0.0.1:443", "ws://user@127.0.0.1/", "wss://a:b@127.0.0.1:1/x"}) {
    EXPECT_EQ(Dial(MakeDialer(), url, {}).err, ErrMalformedURL) << url;
  }
  for (const char* name : {"Upgrade", "connection", "Sec-WebSocket-Key", "SEC-WEBSOCKET-VERSION",
                           "sec-websocket-extensions"}) {
    DialResult d = Dial(MakeDialer(), "wss://127.0.0.1:1/", {{name, "x"}});
    // Port 1 would refuse a connection, so getting the header error rather than a connect error
    // shows the check runs before dialling. The name in the error is canonical whatever its case,
    // e.g. "SEC-WEBSOCKET-VERSION" comes back through CanonicalHeaderKey.
    EXPECT_EQ(d.err.Text(), "websocket: duplicate header not allowed: " + CanonicalHeaderKey(name)) << name;
  }
  // A line break in a value would forge request lines.
  EXPECT_TRUE(Dial(MakeDialer(), "wss://127.0.0.1:1/", {{"Cookie", "a\r\nX-Evil: 1"}}).err);
}

TEST_F(WebSocketTest, PlainURLDialsPortEightyThroughTheDialFunction) {
  int sp[2];
  // A socket pair stands in for the TCP connection. The ws URL means no TLS, so the upgrade goes
  // straight over it.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  std::shared_ptr<Stream> server_end = NewFdStream(sp[1]);
  std::thread server([&] {
    if (Upgrade(*server_end).ok()) WriteAll(*server_end, EncodeFrame(0x82, "plain"));
  });
  std::string dialled;
  Dialer dialer = MakeDialer();
  dialer.net_dial = [&](const std::string& host_port) -> Result<std::shared_ptr<Stream>> {
    dialled = host_port;
    return NewFdStream(sp[0]);
  };
  DialResult d = Dial(dialer, "ws://relay.test/path", {});
  // The server thread can finish before the client reads, because its frame fits in the socket
  // pair's buffer.
  server.join();
  ASSERT_FALSE(d.err) << d.err.Text();
  // The URL names no port, so the ws default of 80 is added to the host passed to net_dial.
  EXPECT_EQ(dialled, "relay.test:80");
  NextReaderResult next = d.conn->NextReader();
  ASSERT_FALSE(next.err);
  EXPECT_EQ(ReadAll(*next.reader).first, "plain");
  d.conn->Close();
  // server_end is not owned by a TLSTestServer, so it is closed here.
  server_end->Close();
}

TEST_F(WebSocketTest, TLSVerification) {
  TLSTestServer server(ca_->server_ctx, [](std::shared_ptr<Stream> s, int) {
    if (Upgrade(*s).ok()) {
      uint8_t b;
      s->Read(&b, 1);
    }
  });
  struct Case {
    const char* name;
    std::string url;
    bool trust_root;
    bool insecure;
    std::string server_name;
    bool want_ok;
  };
  const std::string port = std::to_string(server.port());
  const std::vector<Case> cases = {
      {"trusted root, IP name", "wss://127.0.0.1:" + port + "/", true, false, "", true},
      {"trusted root, DNS name", "wss://localhost:" + port + "/", true, false, "", true},
      {"untrusted root", "wss://127.0.0.1:" + port + "/", false, false, "", false},
      {"untrusted root, insecure switch", "wss://127.0.0.1:" + port + "/", false, true, "", true},
      {"name not in the certificate", "wss://127.0.0.1:" + port + "/", true, false, "relay.example", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A bare Dialer, not MakeDialer, so no root is trusted unless the case asks for it.
    Dialer dialer;
    if (tc.trust_root) dialer.tls.root_cas_pem = ca_->root_pem;
    dialer.tls.insecure_skip_verify = tc.insecure;
    dialer.tls.server_name = tc.server_name;
    DialResult d = Dial(dialer, tc.url, {});
    EXPECT_EQ(!d.err, tc.want_ok) << d.err.Text();
    if (!tc.want_ok) {
      EXPECT_NE(d.err.Text().find("certificate"), std::string::npos) << d.err.Text();
    }
    if (d.conn) d.conn->Close();
  }
}

// A re-dial to the same server resumes the TLS session, also after the
// connection that brought the session ticket was cut without close_notify
// (how tunnels mostly end): the server counts a resumed handshake for every
// dial after the first.
TEST_F(WebSocketTest, RedialsResumeTheTLSSessionAfterAnAbruptClose) {
  TLSTestServer server(ca_->server_ctx, [](std::shared_ptr<Stream> s, int) {
    if (Upgrade(*s).ok()) {
      uint8_t b;
      s->Read(&b, 1);
    }
  });
  // The server context is shared by all tests through ca_, so hits are counted from this baseline
  // rather than from zero.
  const long before = SSL_CTX_sess_hits(ca_->server_ctx);
  for (int i = 0; i < 4; ++i) {
    Dialer dialer;
    dialer.tls.root_cas_pem = ca_->root_pem;
    DialResult d = Dial(dialer, server.URL("/"), {});
    ASSERT_FALSE(d.err) << d.err.Text();
    ::shutdown(d.conn->UnderlyingStream()->Fd(), SHUT_RDWR);  // cut: no close_notify
    // Each loop round dials a fresh Dialer, so any resumption comes from state kept outside the
    // Dialer.
    d.conn->Close();
  }
  // Every dial after the first resumes (the first may too, with a session of
  // an earlier test of this server certificate).
  EXPECT_GE(SSL_CTX_sess_hits(ca_->server_ctx) - before, 3);
}

// ---- Compression ----

std::string RawDeflate(const std::string& in) {
  z_stream z{};
  // Window bits of -15 give raw deflate with no zlib header or checksum, which is the form
  // permessage-deflate carries.
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(in.size() + 1024, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_SYNC_FLUSH);
  // Z_SYNC_FLUSH ends the output with an empty stored block, whose four trailing bytes the
  // extension removes before sending. The buffer of input size plus 1024 bytes fits the inputs
  // used here.
  out.resize(out.size() - z.avail_out - 4);  // without the 00 00 ff ff tail
  deflateEnd(&z);
  return out;
}

std::string RawInflate(std::string in) {
  // The four bytes stripped by the sender are appended back before inflating. The output is capped
  // at 1 MiB.
  in.append("\x00\x00\xff\xff", 4);
  z_stream z{};
  inflateInit2(&z, -15);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  inflate(&z, Z_SYNC_FLUSH);
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return out;
}

TEST_F(WebSocketTest, NegotiatedCompressionBothWays) {
  const std::string text = "compress me " + std::string(1000, 'z') + Pattern(100);
  std::promise<Frame> received;
  TLSTestServer server(ca_->server_ctx, [&](std::shared_ptr<Stream> s, int) {
    Result<Request> req = ReadRequest(*s);
    if (!req.ok()) return;
    Accept101(*s, req.value(),
              "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; client_no_context_takeover\r\n");
    // A compressed message in two frames (RSV1 on the first only), then a plain one.
    std::string z = RawDeflate(text);
    // 0x41 is RSV1 plus text without FIN; 0x80 is a final continuation with RSV1 clear. Splitting
    // at byte 10 checks that the client inflates across frames. The plain 0x82 frame then checks
    // that compression applies per message.
    WriteAll(*s, EncodeFrame(0x41, z.substr(0, 10)) + EncodeFrame(0x80, z.substr(10)) + EncodeFrame(0x82, "plain"));
    Result<Frame> f = ReadFrame(*s);
    if (f.ok()) received.set_value(f.value());
  });
  DialResult d = Dial(MakeDialer(), server.URL("/"), {});
  ASSERT_FALSE(d.err) << d.err.Text();
  NextReaderResult first = d.conn->NextReader();
  ASSERT_FALSE(first.err) << first.err.Text();
  EXPECT_EQ(first.type, 1);
  EXPECT_EQ(ReadAll(*first.reader).first, text);
  NextReaderResult second = d.conn->NextReader();
  ASSERT_FALSE(second.err) << second.err.Text();
  EXPECT_EQ(ReadAll(*second.reader).first, "plain");

  ASSERT_FALSE(d.conn->WriteMessage(kBinaryMessage, reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  auto fut = received.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Frame f = fut.get();
  // RSV1 (0x40) marks the client's message as compressed. The payload must be smaller than the
  // text and must inflate back to it.
  EXPECT_EQ(f.rsv, 0x40);
  EXPECT_FALSE(f.masked);
  EXPECT_LT(f.payload.size(), text.size());
  EXPECT_EQ(RawInflate(f.payload), text);
  d.conn->Close();
}

TEST_F(WebSocketTest, ReadLimitAppliesToTheInflatedMessage) {
  // 23 compressed bytes that inflate to 5,000: the limit of 1,000 must hold.
  std::promise<Frame> close_frame;
  TLSTestServer server(ca_->server_ctx, [&](std::shared_ptr<Stream> s, int) {
    Result<Request> req = ReadRequest(*s);
    if (!req.ok()) return;
    Accept101(*s, req.value(),
              "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; client_no_context_takeover\r\n");
    std::string z = RawDeflate(std::string(5000, 'a'));
    ASSERT_LT(z.size(), 1000u);
    // 0xC2 is FIN, RSV1 and binary: the whole compressed message in one frame.
    WriteAll(*s, EncodeFrame(0xC2, z));
    Result<Frame> f = ReadFrame(*s);
    if (f.ok()) close_frame.set_value(f.value());
  });
  DialResult d = Dial(MakeDialer(), server.URL("/"), {});
  ASSERT_FALSE(d.err) << d.err.Text();
  d.conn->SetReadLimit(1000);
  NextReaderResult r = d.conn->NextReader();
  ASSERT_FALSE(r.err) << r.err.Text();
  auto [data, err] = ReadAll(*r.reader);
  EXPECT_EQ(err, ErrReadLimit);
  EXPECT_TRUE(data.empty());
  auto fut = close_frame.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Frame f = fut.get();
  ASSERT_GE(f.payload.size(), 2u);
  // The close code is read big-endian from the first two payload bytes; 1009 is
  // kCloseMessageTooBig.
  EXPECT_EQ((static_cast<uint8_t>(f.payload[0]) << 8) | static_cast<uint8_t>(f.payload[1]), 1009);
  EXPECT_EQ(d.conn->NextReader().err, ErrReadLimit) << "the error stays";
  d.conn->Close();
}

TEST(CloseErrorText, DescribesKnownCodes) {
  EXPECT_EQ(CloseError(1000, "").Text(), "websocket: close 1000 (normal)");
  EXPECT_EQ(CloseError(1006, "unexpected EOF").Text(), "websocket: close 1006 (abnormal closure): unexpected EOF");
  EXPECT_EQ(CloseError(1015, "").Text(), "websocket: close 1015 (TLS handshake error)");
  EXPECT_EQ(CloseError(4000, "x").Text(), "websocket: close 4000: x");
  // Codes without a known description get no parentheses, as 1012 and 4000 show; text is added
  // after a colon only when it is not empty.
  EXPECT_EQ(CloseError(1012, "").Text(), "websocket: close 1012");
}

}  // namespace
}  // namespace ostra::websocket

// Tests of the loop-driven TLS stream: certificate and host-name checks as
// the blocking stream makes them, the dial's deadline and cancellation
// against a listener that never speaks TLS, bulk bytes both ways through
// partial writes, and the session cache shared with the blocking stream.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <random>

#include "tests/support/loopback.h"
#include "websocket/async_stream.h"
#include "websocket/async_testutil.h"
#include "websocket/testutil.h"

namespace ostra::websocket {
namespace {

using namespace testutil;
using Steady = std::chrono::steady_clock;

class AsyncStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = MakeTestCA().release();
    other_ca_ = MakeTestCA().release();
    InstallWatchdog(120);
  }
  void SetUp() override {
    auto l = evloop::Loop::Start("stream-test");
    ASSERT_TRUE(l.ok());
    loop_ = l.value();
  }
  void TearDown() override {
    RunOn(*loop_, [&] { stream_.reset(); });
    loop_->Stop();
  }
  // Dial dials on the loop and waits; `during` runs on this thread meanwhile.
  Error Dial(int port, const TLSConfig& config, const std::string& host, Steady::duration timeout,
             std::function<void()> during = nullptr) {
    std::promise<Error> p;
    RunOn(*loop_, [&] {
      stream_ = AsyncTLSStream::Dial(*loop_, "127.0.0.1:" + std::to_string(port), config, host,
                                     Steady::now() + timeout, [&p](Error err) { p.set_value(err); });
    });
    if (during) during();
    return p.get_future().get();
  }
  TLSConfig Trusting() {
    TLSConfig c;
    c.root_cas_pem = ca_->root_pem;
    return c;
  }
  static TestCA* ca_;
  static TestCA* other_ca_;
  std::shared_ptr<evloop::Loop> loop_;
  std::unique_ptr<AsyncTLSStream> stream_;  // loop thread only
};
TestCA* AsyncStreamTest::ca_ = nullptr;
TestCA* AsyncStreamTest::other_ca_ = nullptr;

TEST_F(AsyncStreamTest, CertificateAndHostNameAreCheckedAsTheBlockingStreamDoes) {
  TLSTestServer server(ca_->server_ctx, [](std::shared_ptr<Stream>, int) {});
  struct Case {
    const char* name;
    TLSConfig config;
    std::string host;
    std::string error;  // "" for success; else the start of the error text
  } cases[] = {
      {"trusted", Trusting(), "127.0.0.1", ""},
      {"trusted by name", Trusting(), "localhost", ""},
      {"other CA", TLSConfig{false, "", other_ca_->root_pem}, "127.0.0.1", "tls: failed to verify certificate: "},
      {"wrong name", Trusting(), "relay.example", "tls: failed to verify certificate: "},
      {"wrong name, insecure", TLSConfig{true, "", ""}, "relay.example", ""},
  };
  for (const auto& c : cases) {
    Error err = Dial(server.port(), c.config, c.host, std::chrono::seconds(10));
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.Text().substr(0, c.error.size()), c.error) << c.name << ": " << err.Text();
      // The blocking stream says the same.
      auto plain = DialTCP("127.0.0.1:" + std::to_string(server.port()));
      ASSERT_TRUE(plain.ok());
      auto blocking = TLSClient(plain.value(), c.config, c.host);
      ASSERT_FALSE(blocking.ok());
      EXPECT_EQ(blocking.error().Text(), err.Text()) << c.name;
    }
    RunOn(*loop_, [&] { stream_.reset(); });
  }
}

TEST_F(AsyncStreamTest, ListenerThatNeverSpeaksTLSEndsTheDialByDeadlineOrCancel) {
  auto ln = ostra::testing::ListenLoopback();  // accepted by the kernel, never answered
  ASSERT_GE(ln.fd, 0);
  auto start = Steady::now();
  Error err = Dial(ln.port, Trusting(), "127.0.0.1", std::chrono::milliseconds(300));
  EXPECT_TRUE(Is(err, ErrTimeout)) << err.Text();
  EXPECT_EQ(err.Text(), "tls: handshake: i/o timeout");
  EXPECT_GE(Steady::now() - start, std::chrono::milliseconds(300));
  EXPECT_LT(Steady::now() - start, std::chrono::seconds(5));

  start = Steady::now();
  err = Dial(ln.port, Trusting(), "127.0.0.1", std::chrono::seconds(30), [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    AsyncTLSStream* s = nullptr;
    RunOn(*loop_, [&] { s = stream_.get(); });
    s->Cancel();  // from this thread
  });
  EXPECT_TRUE(Is(err, ErrInterrupted)) << err.Text();
  EXPECT_EQ(err.Text(), "tls: handshake: operation was canceled");
  EXPECT_LT(Steady::now() - start, std::chrono::seconds(5));
  ::close(ln.fd);
}

TEST_F(AsyncStreamTest, BulkBytesBothWaysThroughPartialWrites) {
  // The server echoes slowly at first, so the client's writes fill the
  // socket and must wait for it.
  TLSTestServer server(ca_->server_ctx, [](std::shared_ptr<Stream> s, int) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    uint8_t buf[65536];
    for (;;) {
      IOResult r = s->Read(buf, sizeof buf);
      if (r.err) break;
      if (s->Write(buf, r.n).err) break;
    }
    s->CloseWrite();
  });
  ASSERT_FALSE(Dial(server.port(), Trusting(), "127.0.0.1", std::chrono::seconds(10)));
  std::string data(8 << 20, '\0');
  std::mt19937 rng(5);
  for (char& ch : data) ch = static_cast<char>(rng());
  std::promise<std::string> echoed;
  size_t sent = 0;
  int write_waits = 0;
  std::string got;
  std::function<void()> pump = [&] {
    while (sent < data.size()) {
      IOResult r = stream_->Write(reinterpret_cast<const uint8_t*>(data.data()) + sent,
                                  std::min<size_t>(data.size() - sent, 1 << 20));
      if (r.err == ErrWouldBlock) {
        write_waits++;
        return;
      }
      ASSERT_FALSE(r.err) << r.err.Text();
      sent += r.n;
    }
    ASSERT_FALSE(stream_->CloseWrite());
  };
  RunOn(*loop_, [&] {
    // A small send buffer: the writes fill it and have to wait.
    int small = 32 << 10;
    ::setsockopt(stream_->Fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    stream_->SetCallbacks(
        [&] {
          uint8_t buf[16384];
          for (;;) {
            IOResult r = stream_->Read(buf, sizeof buf);
            if (r.err == ErrWouldBlock) return;
            if (r.err) {
              stream_->WantRead(false);
              echoed.set_value(r.err == ErrEOF ? got : "error: " + r.err.Text());
              return;
            }
            got.append(reinterpret_cast<char*>(buf), r.n);
          }
        },
        pump);
    stream_->WantRead(true);
    pump();
  });
  std::string back = echoed.get_future().get();
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data);
  RunOn(*loop_, [&] { EXPECT_GT(write_waits, 0) << "the writes never had to wait"; });
}

TEST_F(AsyncStreamTest, SessionsAreSharedWithTheBlockingStream) {
  TLSTestServer server(ca_->server_ctx, [](std::shared_ptr<Stream> s, int) {
    (void)WriteAll(*s, "x");  // the client reads it and with it the session ticket
    uint8_t b;
    while (!s->Read(&b, 1).err) {
    }
  });
  // A config of its own: a context (and cache) no other test has used.
  TLSConfig config = Trusting();
  config.root_cas_pem += "\n";
  auto plain = DialTCP("127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(plain.ok());
  auto blocking = TLSClient(plain.value(), config, "127.0.0.1");
  ASSERT_TRUE(blocking.ok()) << blocking.error().Text();
  uint8_t b;
  ASSERT_EQ(blocking.value()->Read(&b, 1).n, 1u);
  ASSERT_FALSE(Dial(server.port(), config, "127.0.0.1", std::chrono::seconds(10)));
  bool resumed = false;
  SSL_CTX* ctx = nullptr;
  RunOn(*loop_, [&] { resumed = stream_->Resumed(); });
  EXPECT_TRUE(resumed) << "the loop's dial did not resume the blocking dial's session";
  auto shared = ClientContext(config);
  ASSERT_TRUE(shared.ok());
  ctx = shared.value();
  EXPECT_NE(SSL_CTX_get_mode(ctx) & SSL_MODE_RELEASE_BUFFERS, 0u);
  blocking.value()->Close();
}

}  // namespace
}  // namespace ostra::websocket

// Limits of a dial and the shared TLS client contexts: an upgrade that is
// never answered fails by the dial's deadline or at once when interrupted,
// and connections with the same TLS setting share one client context that
// gives idle buffers back.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <thread>

#include "websocket/testutil.h"
#include "websocket/websocket.h"

namespace ostra::websocket {
namespace {

using namespace testutil;
using Steady = std::chrono::steady_clock;

class DialLimitsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = MakeTestCA().release();
    InstallWatchdog(60);
  }
  // A server that completes TLS, reads the upgrade request and never answers.
  static TLSTestServer::Handler Unanswering() {
    return [](std::shared_ptr<Stream> s, int) {
      (void)ReadRequest(*s);
      uint8_t b;
      while (!s->Read(&b, 1).err) {
      }
    };
  }
  Dialer Trusting() {
    Dialer d;
    d.tls.root_cas_pem = ca_->root_pem;
    return d;
  }
  static TestCA* ca_;
};
TestCA* DialLimitsTest::ca_ = nullptr;

TEST_F(DialLimitsTest, UnansweredUpgradeFailsByTheDeadline) {
  TLSTestServer server(ca_->server_ctx, Unanswering());
  Dialer d = Trusting();
  d.handshake_timeout = std::chrono::milliseconds(300);
  auto start = Steady::now();
  DialResult r = Dial(d, server.URL("/connect"), {});
  auto took = Steady::now() - start;
  EXPECT_TRUE(Is(r.err, ErrTimeout)) << r.err.Text();
  EXPECT_EQ(r.conn, nullptr);
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(DialLimitsTest, InterruptEndsAWaitingDialAndABeginningOne) {
  TLSTestServer server(ca_->server_ctx, Unanswering());
  Dialer d = Trusting();
  auto interrupter = std::make_shared<Interrupter>();
  d.interrupter = interrupter;
  std::thread cut([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    interrupter->Interrupt();
  });
  auto start = Steady::now();
  DialResult r = Dial(d, server.URL("/connect"), {});
  cut.join();
  EXPECT_TRUE(Is(r.err, ErrInterrupted)) << r.err.Text();
  EXPECT_LT(Steady::now() - start, std::chrono::seconds(5));
  // Once interrupted, a dial does not even begin.
  int accepted = server.Accepted();
  EXPECT_TRUE(Is(Dial(d, server.URL("/connect"), {}).err, ErrInterrupted));
  EXPECT_EQ(server.Accepted(), accepted);
}

TEST_F(DialLimitsTest, OneClientContextPerSetting) {
  TLSConfig trusting;
  trusting.root_cas_pem = ca_->root_pem;
  TLSConfig named = trusting;
  named.server_name = "relay.test";  // checked per connection, not part of the context
  TLSConfig insecure;
  insecure.insecure_skip_verify = true;
  TLSConfig insecure_with_roots = insecure;
  insecure_with_roots.root_cas_pem = ca_->root_pem;
  auto other_ca = MakeTestCA();
  TLSConfig other;
  other.root_cas_pem = other_ca->root_pem;

  SSL_CTX* a = ClientContext(trusting).value();
  EXPECT_EQ(ClientContext(trusting).value(), a);
  EXPECT_EQ(ClientContext(named).value(), a);
  SSL_CTX* b = ClientContext(insecure).value();
  EXPECT_NE(b, a);
  EXPECT_EQ(ClientContext(insecure_with_roots).value(), b);
  EXPECT_NE(ClientContext(other).value(), a);
  EXPECT_NE(SSL_CTX_get_mode(a) & SSL_MODE_RELEASE_BUFFERS, 0);
  EXPECT_EQ(SSL_CTX_get_verify_mode(a), SSL_VERIFY_PEER);
  EXPECT_EQ(SSL_CTX_get_verify_mode(b), SSL_VERIFY_NONE);
  TLSConfig no_roots;
  no_roots.root_cas_pem = "not a certificate";
  EXPECT_FALSE(ClientContext(no_roots).ok());

  // The system's roots are those the environment names at the time.
  char dir[] = "/tmp/dial-limits-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/roots.pem";
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(ca_->root_pem.c_str(), f);
  std::fclose(f);
  const char* saved = std::getenv("SSL_CERT_FILE");
  std::string saved_value = saved ? saved : "";
  TLSConfig system;
  SSL_CTX* before = ClientContext(system).value();
  setenv("SSL_CERT_FILE", file.c_str(), 1);
  SSL_CTX* with_file = ClientContext(system).value();
  EXPECT_NE(with_file, before);
  EXPECT_EQ(ClientContext(system).value(), with_file);
  if (saved) {
    setenv("SSL_CERT_FILE", saved_value.c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
  EXPECT_EQ(ClientContext(system).value(), before);
  std::remove(file.c_str());
  rmdir(dir);

  // Dials with one setting work through the one context, one after another.
  TLSTestServer server(ca_->server_ctx, [](std::shared_ptr<Stream> s, int) { (void)Upgrade(*s); });
  for (int i = 0; i < 3; ++i) {
    Dialer d;
    d.tls = trusting;
    DialResult r = Dial(d, server.URL("/connect"), {});
    EXPECT_FALSE(r.err) << r.err.Text();
  }
  EXPECT_EQ(ClientContext(trusting).value(), a);
}

}  // namespace
}  // namespace ostra::websocket

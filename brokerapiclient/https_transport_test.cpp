// The time limits of the broker API client's HTTPS transport against real
// sockets: a server that holds a request unanswered and a listener that
// never makes the TLS connection both fail the request with a "timed out"
// error within the limit, and the test-only setting shortens the limits of
// clients (and only shortens them).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "brokerapiclient/client.h"
#include "brokerapiclient/https_transport.h"
#include "brokerapiclient/test_only_limits.h"
#include "brokerapiclient/testing/command.h"
#include "brokerapiclient/testing/env.h"
#include "brokerapiclient/testing/socket.h"
#include "brokerapiclient/testing/tls_fixture.h"
#include "tests/support/loopback.h"

namespace ostra::brokerapiclient {
namespace {

using std::chrono::milliseconds;

class HTTPSLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = ostra::testing::MakeTestCA();
    server_ = std::make_unique<ostra::testing::RecordingHTTPSServer>(ca_);
    dir_ = ostra::testing::TempDir();
    ca_file_ = dir_ + "/ca.pem";
    std::ofstream(ca_file_) << ca_.ca_cert_pem;
    ostra::testing::UnsetEnv(kTestOnlyBrokerRequestTimeoutEnv);
  }
  void TearDown() override {
    ostra::testing::UnsetEnv(kTestOnlyBrokerRequestTimeoutEnv);
    server_.reset();  // releases a request still held
    ostra::testing::RemoveTree(dir_);
  }
  std::shared_ptr<const HTTPSTransport> transport(HTTPSLimits limits) {
    auto t = HTTPSTransport::Verifying(ca_.ca_cert_pem, limits);
    EXPECT_TRUE(t.ok()) << t.error().Text();
    return t.ok() ? *t : nullptr;
  }

  ostra::testing::TestCA ca_;
  std::unique_ptr<ostra::testing::RecordingHTTPSServer> server_;
  std::string dir_, ca_file_;
};

// The generous bound on a failed request's duration: far below the
// production limits, far above the limits the tests set.
constexpr auto kWellBeforeTheDefault = std::chrono::seconds(10);

TEST_F(HTTPSLimitsTest, StalledServerFailsTheRequestWhenTheRequestLimitPasses) {
  server_->SetStall(true);
  // Long enough for the TLS connection even in a sanitizer build, so that the
  // limit passes while waiting for the answer.
  auto t = transport({.connect = milliseconds(5000), .request = milliseconds(2000)});
  ASSERT_TRUE(t);
  const std::string url = "https://" + server_->HostPort() + "/brokerapi/route";
  const auto begin = std::chrono::steady_clock::now();
  auto body = t->Do("POST", url, {{"Content-Type", "application/json"}}, "{}");
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(body.ok()) << *body;
  EXPECT_EQ(body.error().Text(), "Post \"" + url + "\": request timed out after 2s");
  EXPECT_GE(took, milliseconds(1900));
  EXPECT_LT(took, kWellBeforeTheDefault);
  // The request reached the server: the limit covers waiting for the answer.
  ASSERT_EQ(server_->Requests().size(), 1u);
  EXPECT_EQ(server_->Requests()[0].path, "/brokerapi/route");
}

TEST_F(HTTPSLimitsTest, ListenerThatNeverHandshakesFailsWhenTheConnectLimitPasses) {
  // Connections complete in the kernel's backlog, but no TLS answer ever comes.
  auto listener = ostra::testing::ListenLoopback();
  ASSERT_GE(listener.fd, 0);
  auto t = transport({.connect = milliseconds(200), .request = milliseconds(5000)});
  ASSERT_TRUE(t);
  const std::string url = "https://127.0.0.1:" + std::to_string(listener.port) + "/brokerapi/_alive";
  const auto begin = std::chrono::steady_clock::now();
  auto body = t->Do("GET", url, {}, "");
  const auto took = std::chrono::steady_clock::now() - begin;
  ostra::testing::CloseSocket(listener.fd);
  ASSERT_FALSE(body.ok()) << *body;
  EXPECT_EQ(body.error().Text(), "Get \"" + url + "\": connection timed out after 200ms");
  EXPECT_LT(took, kWellBeforeTheDefault);
}

TEST_F(HTTPSLimitsTest, TransportsAlwaysHaveLimits) {
  EXPECT_EQ(HTTPSTransport::Insecure()->Limits().connect, milliseconds(30000));
  EXPECT_EQ(HTTPSTransport::Insecure()->Limits().request, milliseconds(60000));
  // Zero or less is not "no limit": the default holds.
  auto t = HTTPSTransport::Insecure({.connect = milliseconds(0), .request = milliseconds(-1)});
  EXPECT_EQ(t->Limits().connect, kBrokerConnectTimeout);
  EXPECT_EQ(t->Limits().request, kBrokerRequestTimeout);
  // An answering server is not affected by a short limit.
  server_->SetResponse(200, "\"alive\"");
  auto body = transport({.connect = milliseconds(2000), .request = milliseconds(2000)})
                  ->Do("GET", "https://" + server_->HostPort() + "/brokerapi/_alive", {}, "");
  ASSERT_TRUE(body.ok()) << body.error().Text();
  EXPECT_EQ(*body, "\"alive\"");
}

TEST_F(HTTPSLimitsTest, TestOnlySettingShortensTheClientsLimits) {
  ostra::testing::SetEnv(kTestOnlyBrokerRequestTimeoutEnv, "2500");
  for (const std::string& choice : {ca_file_, std::string("DISABLE")}) {
    // A server of its own for each client: the library's server is only ever
    // holding one stalled connection (two at once trip sanitizer reports
    // inside the library itself).
    server_ = std::make_unique<ostra::testing::RecordingHTTPSServer>(ca_);
    server_->SetStall(true);
    auto c = NewBrokerapiClient("", "", choice, server_->HostPort());
    ASSERT_TRUE(c.ok()) << c.error().Text();
    const auto begin = std::chrono::steady_clock::now();
    auto r = (*c)->CheckAlive();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, kWellBeforeTheDefault);
    EXPECT_FALSE(r.response.has_value()) << choice;
    EXPECT_EQ(r.err.Text(), "Get \"https://" + server_->HostPort() + "/brokerapi/_alive\": request timed out after 2500ms")
        << choice;
  }
}

TEST(TestOnlyLimits, ValuesOfTheSetting) {
  struct Case {
    const char* value;  // nullptr: unset
    int64_t connect_ms, request_ms;  // 0: the setting is refused
  } cases[] = {
      {nullptr, 30000, 60000}, {"", 30000, 60000},  {"250", 250, 250},    {"45000", 30000, 45000},
      {"60000", 30000, 60000}, {"0", 0, 0},          {"-5", 0, 0},         {"60001", 0, 0},
      {"12ms", 0, 0},          {" 5", 0, 0},         {"99999999999999999999", 0, 0},
  };
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      ostra::testing::UnsetEnv(kTestOnlyBrokerRequestTimeoutEnv);
    } else {
      ostra::testing::SetEnv(kTestOnlyBrokerRequestTimeoutEnv, c.value);
    }
    const std::string shown = c.value ? c.value : "(unset)";
    auto limits = TestOnlyLimits();
    if (c.request_ms == 0) {
      ASSERT_FALSE(limits.ok()) << shown;
      EXPECT_EQ(limits.error().Text(), "invalid OSTRALINK_TEST_ONLY_BROKER_REQUEST_TIMEOUT_MS \"" + shown +
                                           "\": want milliseconds from 1 to 60000");
      // A client cannot be made with a refused setting.
      auto client = NewBrokerapiClient("", "", "DISABLE", "127.0.0.1:1");
      ASSERT_FALSE(client.ok()) << shown;
      EXPECT_EQ(client.error().Text(), limits.error().Text());
      continue;
    }
    ASSERT_TRUE(limits.ok()) << shown << ": " << limits.error().Text();
    EXPECT_EQ(limits->connect, milliseconds(c.connect_ms)) << shown;
    EXPECT_EQ(limits->request, milliseconds(c.request_ms)) << shown;
  }
  ostra::testing::UnsetEnv(kTestOnlyBrokerRequestTimeoutEnv);
}

}  // namespace
}  // namespace ostra::brokerapiclient

// The relay lookup against the development broker over real TLS: remote and
// local brokers, every failure of the route and of "/get-relay" with its
// exact text (and never a token in a text or a log line), the time limit,
// cancellation and the TLS-insecure switch.
#include "internal/tcpproxy/relay_lookup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "brokerapiclient/test_only_limits.h"
#include "brokerapiclient/test_only_roots.h"
#include "internal/config/values.h"
#include "internal/storage/stores.h"
#include "tests/support/process.h"
#include "tools/devbroker/devbroker.h"

namespace ostra::tcpproxy {
namespace {

namespace api = ostra::brokerapiclient;
using devbroker::Broker;
using devbroker::ParseFault;
using devbroker::ParseRoute;

const std::string kAkey1 = "OA1234567890ABCDEFGH";
const std::string kAkey2 = "SA0000000000ZYXWVUTS";
const LookupTuple kConn{"100.64.1.3", 50000, "100.64.9.7", 443};
const std::string kShown = "ip=100.64.9.7&port=443";

int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

const broker::BrokerPrivateKeyEntry& entry(int i) {
  static const broker::BrokerPrivateKeyEntry e1 = devbroker::NewKeyEntry(kAkey1, now()).value();
  static const broker::BrokerPrivateKeyEntry e2 = devbroker::NewKeyEntry(kAkey2, now()).value();
  return i == 0 ? e1 : e2;
}

// Lines keeps every logged line.
class Lines final : public logutil::Writer {
 public:
  Error Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(bytes);
    return Error();
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;  // guards text_
  std::string text_;
};

class RelayLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The user's store signs one token per stored key, as the proxy will.
    auto store = storage::GetPrivateKeyConfigStore(dir_.path() + "/config", nullptr, RealClock());
    ASSERT_TRUE(store.ok()) << store.error().Text();
    ASSERT_FALSE(store->AddBrokerPrivateKeyEntry("keys", entry(0)));
    ASSERT_FALSE(store->AddBrokerPrivateKeyEntry("keys", entry(1)));
    auto bundle = store->MakeTokenBundle("keys");
    ASSERT_TRUE(bundle.ok()) << bundle.error().Text();
    tokens_ = *bundle;
    ASSERT_EQ(tokens_.size(), 2u);

    devbroker::Options o;
    o.routes = {ParseRoute("100.64.0.0/10=relay.example.com:8443").value()};
    auto remote = Broker::Start(o, nullptr, {devbroker::KnownKeyFromEntry(entry(0)).value(),
                                             devbroker::KnownKeyFromEntry(entry(1)).value()});
    ASSERT_TRUE(remote.ok()) << remote.error().Text();
    remote_ = std::move(*remote);
    auto local = Broker::Start(o, nullptr);
    ASSERT_TRUE(local.ok()) << local.error().Text();
    local_ = std::move(*local);

    // Both brokers' authorities: the broker API client through the test-only
    // setting, "/get-relay" through the system trust store's override.
    ca_file_ = dir_.path() + "/ca.pem";
    std::ofstream(ca_file_) << remote_->CACertPEM() << local_->CACertPEM();
    setenv(api::kTestOnlyBrokerCAFileEnv, ca_file_.c_str(), 1);
    setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
    lines_ = std::make_shared<Lines>();
    logger_ = std::make_shared<logutil::Logger>(lines_, "[tcp_coord] ", logutil::Logger::kMsgPrefix);
    options_.insecure = [] { return false; };
  }
  void TearDown() override {
    unsetenv(api::kTestOnlyBrokerCAFileEnv);
    unsetenv(api::kTestOnlyBrokerRequestTimeoutEnv);
    unsetenv("SSL_CERT_FILE");
  }

  broker::ClientPtr remoteClient() { return broker::New(broker::kRemoteBroker, "https://" + remote_->Address()).value(); }
  broker::ClientPtr localClient() { return broker::New(broker::kLocalBroker, "https://" + local_->Address()).value(); }

  Result<std::string> lookup(const broker::ClientPtr& client, const std::vector<api::Token>& tokens,
                             const Context& ctx = Context::Background()) {
    return getRelayFromIPPortF(ctx, kConn, client, tokens, logger_, options_);
  }
  // expectNoToken checks that no token reached an error text or a log line.
  void expectNoToken(const Error& err) {
    for (const auto& t : tokens_) {
      const std::string jwt = t.Jwt.GetValue();
      EXPECT_EQ(err.Text().find(jwt), std::string::npos) << err.Text();
      EXPECT_EQ(lines_->Text().find(jwt), std::string::npos) << lines_->Text();
      EXPECT_EQ(lines_->Text().find("jwt="), std::string::npos) << lines_->Text();
    }
  }
  size_t getRelayRequests(Broker& b) {
    size_t n = 0;
    for (const auto& s : b.Log()) n += s.endpoint == "get-relay";
    return n;
  }

  ostra::testing::TempDir dir_;
  std::vector<api::Token> tokens_;
  std::unique_ptr<Broker> remote_, local_;
  std::string ca_file_;
  std::shared_ptr<Lines> lines_;
  logutil::LoggerPtr logger_;
  RelayLookupOptions options_;
};

TEST_F(RelayLookupTest, RemoteBrokerSignedRouteThenGetRelayWithToken) {
  auto relay = lookup(remoteClient(), tokens_);
  ASSERT_TRUE(relay.ok()) << relay.error().Text();
  EXPECT_EQ(*relay, "relay.example.com:8443");
  auto log = remote_->Log();
  ASSERT_EQ(log.size(), 2u);
  // The route request was signed and carried one token per stored key.
  EXPECT_EQ(log[0].endpoint, "route");
  EXPECT_EQ(log[0].refusal, "");
  EXPECT_EQ(log[0].ip, "100.64.9.7");
  EXPECT_EQ(log[0].token_akeys, (std::vector<std::string>{kAkey1, kAkey2}));
  // "/get-relay" got the destination and the token of the route's akey.
  EXPECT_EQ(log[1].endpoint, "get-relay");
  EXPECT_EQ(log[1].refusal, "");
  EXPECT_EQ(log[1].form, kShown);
  EXPECT_TRUE(log[1].had_jwt);
  EXPECT_NE(lines_->Text().find("[tcp_coord] Getting relay for connection 100.64.1.3:50000 -> 100.64.9.7:443"),
            std::string::npos);
  expectNoToken(Error());
}

TEST_F(RelayLookupTest, LocalBrokerPostsOnlyIpAndPort) {
  auto relay = lookup(localClient(), {});
  ASSERT_TRUE(relay.ok()) << relay.error().Text();
  EXPECT_EQ(*relay, "relay.example.com:8443");
  auto log = local_->Log();
  ASSERT_EQ(log.size(), 1u);  // no route request: a local broker answers itself
  EXPECT_EQ(log[0].form, kShown);
  EXPECT_FALSE(log[0].had_jwt);
}

TEST_F(RelayLookupTest, RouteFailures) {
  const std::string host = remote_->Address();
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string want;
  } cases[] = {
      {"answer without akey", [&] { remote_->SetRouteFault(ParseFault("missing-akey").value()); },
       "address broker returned hostname without setting akey: " + host},
      {"garbage answer", [&] { remote_->SetRouteFault(ParseFault("garbage").value()); },
       "address broker returned hostname without setting akey: "},
      {"stat other than OK", [&] { remote_->SetRouteFault(ParseFault("stat-fail").value()); },
       "address broker route failed with stat \"FAIL\""},
      {"host that is not host[:port]", [&] { remote_->SetRouteFault(ParseFault("bad-host").value()); },
       "address broker returned a host that is not host[:port]: \"evil.example/x?y=\""},
      {"akey without a token", [&] { remote_->SetAnswerAkey("OA0000000000NOTOKEN0"); }, "no tokens for akey in bundle"},
  };
  for (const auto& c : cases) {
    remote_->SetRouteFault({});
    remote_->SetAnswerAkey(kAkey1);
    c.setup();
    auto relay = lookup(remoteClient(), tokens_);
    ASSERT_FALSE(relay.ok()) << c.name;
    EXPECT_EQ(relay.error().Text(), c.want) << c.name;
    EXPECT_EQ(LookupErrorCode(relay.error()), zpxclient::RelayLookupErrorCode) << c.name;
    expectNoToken(relay.error());
  }
  EXPECT_EQ(getRelayRequests(*remote_), 0u);  // no failed route reached "/get-relay"

  // No answer object: the null broker, and a broker API that is not there.
  auto null_relay = lookup(broker::NewNullBrokerClient(), tokens_);
  ASSERT_FALSE(null_relay.ok());
  EXPECT_EQ(null_relay.error(), ErrNilRouteResponse);
  EXPECT_EQ(null_relay.error().Text(), "received a nil response brokerclient Route");
  const std::string gone = remote_->Address();
  remote_->Stop();
  auto unreachable = lookup(broker::New(broker::kRemoteBroker, "https://" + gone).value(), tokens_);
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().Text(), "received a nil response brokerclient Route");
}

TEST_F(RelayLookupTest, GetRelayFailures) {
  struct Case {
    const char* fault;
    std::string want;
  } cases[] = {
      {"status=302", "/get-relay[" + kShown + "] failed with 302"},
      {"status=500", "/get-relay[" + kShown + "] failed with 500"},
      {"empty-relay", "/get-relay[" + kShown + "] returned empty relay"},
      {"bad-relay", "/get-relay[" + kShown + "] returned an invalid relay: \"evil.example/x?y=\""},
      {"huge", "/get-relay[" + kShown + "] answer is larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    remote_->SetGetRelayFault(ParseFault(c.fault).value());
    auto relay = lookup(remoteClient(), tokens_);
    ASSERT_FALSE(relay.ok()) << c.fault;
    EXPECT_EQ(relay.error().Text(), c.want) << c.fault;
    EXPECT_EQ(LookupErrorCode(relay.error()), zpxclient::RelayLookupErrorCode) << c.fault;
    expectNoToken(relay.error());
  }
  EXPECT_NE(lines_->Text().find("[tcp_coord] resp.StatusCode != http.StatusFound: 302"), std::string::npos);
  remote_->SetGetRelayFault(ParseFault("garbage").value());
  auto garbage = lookup(remoteClient(), tokens_);
  ASSERT_FALSE(garbage.ok());
  EXPECT_NE(garbage.error().Text().find("parse error"), std::string::npos) << garbage.error().Text();
  expectNoToken(garbage.error());
}

TEST_F(RelayLookupTest, StalledBrokerHitsTheTimeLimitAndCancellationEndsTheLookup) {
  FastClock fast(20);  // the 30 s limit passes in 1.5 s
  options_.clock = &fast;
  // The route request that the lookup gives up on finishes on its own once
  // the broker answers; the test waits for that through the client it holds.
  broker::ClientPtr client = remoteClient();
  std::weak_ptr<const broker::Client> abandoned = client;
  for (const char* step : {"route", "get-relay"}) {
    remote_->SetRouteFault(ParseFault(step == std::string("route") ? "stall" : "none").value());
    remote_->SetGetRelayFault(ParseFault(step == std::string("route") ? "none" : "stall").value());
    const auto begin = std::chrono::steady_clock::now();
    auto relay = lookup(client, tokens_);
    ASSERT_FALSE(relay.ok()) << step;
    EXPECT_TRUE(Is(relay.error(), ErrDeadlineExceeded)) << step << ": " << relay.error().Text();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10)) << step;
    expectNoToken(relay.error());
  }
  // The caller's cancellation ends a stalled lookup too, well before its limit.
  options_.clock = nullptr;
  Context ctx = Context::WithCancel(Context::Background());
  const int stalled_before = remote_->Stalled();
  std::thread cancel([&, ctx] {
    // Cancel once "/get-relay" is held by the broker.
    for (int i = 0; i < 3000 && remote_->Stalled() == stalled_before; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ctx.Cancel();
  });
  auto relay = lookup(client, tokens_, ctx);
  cancel.join();
  ASSERT_FALSE(relay.ok());
  EXPECT_TRUE(Is(relay.error(), ErrCanceled)) << relay.error().Text();
  EXPECT_EQ(relay.error().Text(), "Post \"https://" + remote_->Address() + "/get-relay\": context canceled");

  remote_->Stop();  // answers the stalled route request
  client.reset();
  for (int i = 0; i < 2000 && !abandoned.expired(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(abandoned.expired());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its last release of the client
}

// waitForRouteRequests waits (bounded) until `n` route requests run; false if they never do.
bool waitForRouteRequests(int n) {
  for (int i = 0; i < 1000 && RouteRequestsRunning() != n; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return RouteRequestsRunning() == n;
}

TEST_F(RelayLookupTest, RouteRequestOfAGivenUpLookupEndsAtTheBrokerRequestLimit) {
  // The broker holds every route request and never answers; the broker API
  // client's requests are limited to 3 s (ample for the TLS connection even
  // in a sanitizer build, so the request always reaches the broker).
  remote_->SetRouteFault(ParseFault("stall").value());
  setenv(api::kTestOnlyBrokerRequestTimeoutEnv, "3000", 1);
  ASSERT_TRUE(waitForRouteRequests(0)) << "route requests of earlier tests still run";
  struct Case {
    const char* name;
    std::chrono::milliseconds lookup_limit;
    std::string want;  // the lookup's error
  } cases[] = {
      // The lookup gives up first and leaves the route request running; the
      // client's limit then ends it, with the broker still holding it.
      {"lookup limit first", std::chrono::milliseconds(200), "address broker route: context deadline exceeded"},
      // The client's limit passes first: the route fails without an answer.
      {"request limit first", std::chrono::milliseconds(20000), ErrNilRouteResponse.Text()},
  };
  for (const auto& c : cases) {
    options_.time_limit = c.lookup_limit;
    broker::ClientPtr client = remoteClient();
    std::weak_ptr<const broker::Client> held = client;
    const int stalled_before = remote_->Stalled();
    auto relay = lookup(client, tokens_);
    ASSERT_FALSE(relay.ok()) << c.name;
    EXPECT_EQ(relay.error().Text(), c.want) << c.name;
    client.reset();
    // Whichever limit ended the lookup, its route request thread ends by
    // itself and lets go of the client, while the broker still holds the request.
    EXPECT_TRUE(waitForRouteRequests(0)) << c.name << ": a route request still runs";
    EXPECT_TRUE(held.expired()) << c.name;
    EXPECT_EQ(remote_->Stalled(), stalled_before + 1) << c.name;
  }
}

TEST_F(RelayLookupTest, UntrustedLookupHostUntilTheInsecureSwitch) {
  unsetenv("SSL_CERT_FILE");  // "/get-relay" is checked against the system's roots now
  auto relay = lookup(localClient(), {});
  ASSERT_FALSE(relay.ok());
  EXPECT_NE(relay.error().Text().find("x509"), std::string::npos) << relay.error().Text();
  EXPECT_EQ(LookupErrorCode(relay.error()), zpxclient::CertificateErrorCode);
  EXPECT_EQ(getRelayRequests(*local_), 0u);

  options_.insecure = [] { return true; };
  relay = lookup(localClient(), {});
  ASSERT_TRUE(relay.ok()) << relay.error().Text();
  // By default the process-wide switch decides, read when the lookup starts.
  options_.insecure = nullptr;
  config::ChangeInsecure(true);
  relay = lookup(localClient(), {});
  config::ChangeInsecure(false);
  ASSERT_TRUE(relay.ok()) << relay.error().Text();
  EXPECT_FALSE(lookup(localClient(), {}).ok());
}

TEST(RelayLookupUnit, GetJwtForAkey) {
  const api::Token a(kAkey1, "a.b.c1"), b(kAkey2, "a.b.c2"), a2(kAkey1, "a.b.c3");
  api::Token unset;
  unset.Jwt.Set("x.y.z");
  EXPECT_EQ(getJwtForAkey(kAkey1, {b, a, a2})->Jwt.GetValue(), "a.b.c1");  // the first match
  EXPECT_EQ(getJwtForAkey(kAkey2, {a, a2}).error(), ErrNoTokenForAkey);
  EXPECT_EQ(getJwtForAkey(kAkey2, {}).error().Text(), "no tokens for akey in bundle");
  EXPECT_EQ(getJwtForAkey(kAkey1, {unset, a}).error().Text(), "found a token where the akey was not set");
  EXPECT_EQ(getJwtForAkey(kAkey2, {a, unset}).error(), ErrTokenAkeyNotSet);
  EXPECT_EQ(getJwtForAkey(kAkey1.substr(0, 19), {a}).error(), ErrNoTokenForAkey);  // exact comparison
}

TEST(RelayLookupUnit, HostPortShapes) {
  for (const char* ok : {"relay.example.com", "relay.example.com:8443", "127.0.0.1:1", "[::1]:443", "[fe80::1]",
                         "a-b.c:65535", "localhost"}) {
    EXPECT_TRUE(ValidHostPort(ok)) << ok;
  }
  for (const char* bad : {"", ":443", "host:", "host:0", "host:65536", "host:+1", "host:1x", "evil.example/x",
                          "user@host", "host?x=1", "a..b", "[::1", "[::1]x", "[]:1", "host name", "host:80:80",
                          "https://host"}) {
    EXPECT_FALSE(ValidHostPort(bad)) << bad;
  }
  // A NUL inside the brackets, after an address that parses on its own.
  EXPECT_FALSE(ValidHostPort(std::string_view("[e80::\0\0x1]:22", 14)));
}

TEST(RelayLookupUnit, DecodeGetRelayAnswer) {
  EXPECT_EQ(DecodeGetRelayAnswer(R"({"relay":"r.example:1","other":[1]})", "s").value(), "r.example:1");
  EXPECT_EQ(DecodeGetRelayAnswer(R"({"relay":"https://r.example:8443/"})", "s").value(), "https://r.example:8443/");
  for (const char* bad : {"https://r.example/path", "https://u@r.example", "http://r.example", "https://",
                          "r.example:1/"}) {
    EXPECT_EQ(DecodeGetRelayAnswer(nlohmann::json{{"relay", bad}}.dump(), "s").error().Text(),
              std::string("/get-relay[s] returned an invalid relay: \"") + bad + "\"");
  }
  EXPECT_EQ(DecodeGetRelayAnswer("null", "s").error().Text(), "/get-relay[s] returned empty relay");
  EXPECT_EQ(DecodeGetRelayAnswer("{}", "s").error().Text(), "/get-relay[s] returned empty relay");
  EXPECT_EQ(DecodeGetRelayAnswer(R"({"relay":7})", "s").error().Text(),
            "json: cannot unmarshal number into getRelayResponsePayload.relay of type string");
  EXPECT_EQ(DecodeGetRelayAnswer("[]", "s").error().Text(), "json: cannot unmarshal array into getRelayResponsePayload");
  EXPECT_FALSE(DecodeGetRelayAnswer("", "s").ok());
}

TEST(RelayLookupUnit, FailureReportsPickTheCode) {
  std::vector<zpxclient::ErrorCode> sent;
  auto previous = zpxclient::SetSendErrorCode([&sent](zpxclient::ErrorCode code, const logutil::LoggerPtr&) {
    sent.push_back(code);
    return Error();
  });
  ReportLookupFailure(NewError("Post \"https://h/get-relay\": x509: certificate problem"), nullptr);
  ReportLookupFailure(ErrNilRouteResponse, nullptr);
  zpxclient::SetSendErrorCode(previous);
  EXPECT_EQ(sent, (std::vector<zpxclient::ErrorCode>{300, 200}));
}

TEST(RelayLookupUnit, DestinationMustBeAnIPv4Address) {
  auto r = getRelayFromIPPortF(Context::Background(), {"100.64.1.3", 1, "100.64.9.7&port=1", 2},
                               broker::NewNullBrokerClient(), {}, logutil::DiscardLogger());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "invalid destination address \"100.64.9.7&port=1\"");
}

}  // namespace
}  // namespace ostra::tcpproxy

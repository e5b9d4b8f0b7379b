// The development broker over real TLS: the signed route endpoint with its
// signature and token checks, "/get-relay" with its form and token checks,
// faults, and the program's command line.
#include "tools/devbroker/devbroker.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "brokerapiclient/client.h"
#include "internal/broker/jws.h"
#include "tests/support/process.h"

namespace ostra::devbroker {
namespace {

namespace api = ostra::brokerapiclient;

// Two akeys, one per key entry; each test refers to its tokens by these.
const std::string kAkey1 = "OA1234567890ABCDEFGH";
const std::string kAkey2 = "SA0000000000ZYXWVUTS";

int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The two key entries are made once: RSA key generation is slow.
const broker::BrokerPrivateKeyEntry& entry(int i) {
  // Function-local statics are built on the first call and shared by every test in the process.
  static const broker::BrokerPrivateKeyEntry e1 = NewKeyEntry(kAkey1, now()).value();
  static const broker::BrokerPrivateKeyEntry e2 = NewKeyEntry(kAkey2, now()).value();
  return i == 0 ? e1 : e2;
}

// token signs a bundle token the way the client does, with claims that can be bent.
std::string token(const broker::BrokerPrivateKeyEntry& e, int64_t issued, const std::string& aud = "") {
  // aud defaults to the entry's akey, and exp is issued + 60. So a token issued at t − 600 expired
  // at t − 540, which gives the expired case.
  auto key = broker::ParsePKCS8PrivateKey(*broker::DecodePEMBlock(e.PrivateKey));
  nlohmann::ordered_json header{{"alg", "RS256"}, {"kid", e.Kid}};
  nlohmann::ordered_json claims{{"aud", aud.empty() ? e.Akey : aud}, {"exp", issued + 60}, {"iat", issued}, {"nbf", issued}};
  return broker::SignRS256(header.dump(), claims.dump(), key->get()).value();
}

// Each test starts with a broker that has both keys and two routes. The CA is written to a file
// that every client trusts.
class DevBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    // The /10 and /24 routes overlap, so the tests exercise the longest-prefix choice.
    o.routes = {ParseRoute("100.64.0.0/10=127.0.0.1:7001").value(), ParseRoute("100.64.9.0/24=127.0.0.1:7002").value()};
    start(o, {KnownKeyFromEntry(entry(0)).value(), KnownKeyFromEntry(entry(1)).value()});
  }
  void start(const Options& o, std::vector<KnownKey> keys) {
    // The old broker is destroyed first, which stops it, before the next one starts.
    broker_.reset();
    auto b = Broker::Start(o, nullptr, std::move(keys));
    ASSERT_TRUE(b.ok()) << b.error().Text();
    broker_ = std::move(*b);
    ca_file_ = dir_.path() + "/ca.pem";
    std::ofstream(ca_file_) << broker_->CACertPEM();
  }
  // Every route request asks about 100.64.9.7. skey is passed to the client as given, and one
  // refusal case passes a different value to get a bad signature.
  api::Reply<api::RouteResponse> route(const std::vector<api::Token>& tokens, const std::string& skey = "") {
    auto client = api::NewBrokerapiClient("", skey, ca_file_, broker_->Address());
    EXPECT_TRUE(client.ok());
    api::RouteRequest req;
    req.Ip.Set("100.64.9.7");
    std::vector<api::StdapiFieldPtr> list;
    for (const auto& t : tokens) list.push_back(std::make_shared<api::Token>(t));
    req.Tokens.Set(list);
    return (*client)->Route(&req);
  }
  httplib::Result getRelay(const std::string& body) {
    httplib::SSLClient cli("127.0.0.1", std::stoi(broker_->Address().substr(10)));
    cli.set_ca_cert_path(ca_file_.c_str());
    cli.enable_server_certificate_verification(true);
    cli.set_read_timeout(10, 0);
    return cli.Post("/get-relay", body, "application/x-www-form-urlencoded");
  }

  ostra::testing::TempDir dir_;
  std::unique_ptr<Broker> broker_;
  std::string ca_file_;
};

// With one token per key, the answer names the broker's own address and the first key's akey, and
// the log lists the token akeys in the order they were sent.
TEST_F(DevBrokerTest, SignedRouteWithOneTokenPerKeyIsAnswered) {
  auto r = route({{kAkey1, token(entry(0), now())}, {kAkey2, token(entry(1), now())}});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.response->Stat.GetValue(), "OK");
  EXPECT_EQ(r.response->Hostname.GetValue(), broker_->Address());
  EXPECT_EQ(r.response->Akey.GetValue(), kAkey1);
  auto log = broker_->Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].refusal, "");
  EXPECT_EQ(log[0].ip, "100.64.9.7");
  EXPECT_EQ(log[0].token_akeys, (std::vector<std::string>{kAkey1, kAkey2}));
}

TEST_F(DevBrokerTest, RouteRefusesBadSignaturesAndTokens) {
  const int64_t t = now();
  const std::string good1 = token(entry(0), t), good2 = token(entry(1), t);
  struct Case {
    const char* name;
    std::vector<api::Token> tokens;
    std::string skey;
    std::string refusal;  // beginning of the expected refusal
  } cases[] = {
      {"wrong signing key", {{kAkey1, good1}, {kAkey2, good2}}, "not-the-broker-key", "bad signature"},
      {"a key without token", {{kAkey1, good1}}, "", "no token for akey " + kAkey2},
      {"two tokens for a key", {{kAkey1, good1}, {kAkey1, good1}, {kAkey2, good2}}, "", "two tokens for akey"},
      {"token of an unknown akey", {{kAkey1, good1}, {kAkey2, good2}, {"OA0000000000UNKNOWN0", good1}}, "",
       "token for unknown akey"},
      {"token signed by another key", {{kAkey1, good2}, {kAkey2, good2}}, "", "token for " + kAkey1},
      {"expired token", {{kAkey1, token(entry(0), t - 600)}, {kAkey2, good2}}, "", "token for " + kAkey1},
      {"token for another audience", {{kAkey1, token(entry(0), t, kAkey2)}, {kAkey2, good2}}, "", "token for " + kAkey1},
  };
  // Each case fails a different check, and the FAIL body still parses as a response. log.back()
  // holds the refusal of the case just sent, and every case expects 401.
  for (const auto& c : cases) {
    auto r = route(c.tokens, c.skey);
    ASSERT_TRUE(r.response.has_value()) << c.name;
    EXPECT_EQ(r.response->Stat.GetValue(), "FAIL") << c.name;
    auto log = broker_->Log();
    EXPECT_TRUE(log.back().refusal.starts_with(c.refusal)) << c.name << ": " << log.back().refusal;
    EXPECT_EQ(log.back().status, 401) << c.name;
  }
}

TEST_F(DevBrokerTest, GetRelayChecksFormAndToken) {
  const std::string jwt = token(entry(0), now());
  struct Case {
    std::string body;
    int status;
    std::string relay;
  } cases[] = {
      {"ip=100.64.9.7&port=22&jwt=" + jwt, 200, "127.0.0.1:7002"},
      {"ip=100.65.0.1&port=443&jwt=" + jwt, 200, "127.0.0.1:7001"},
      {"ip=10.0.0.1&port=22&jwt=" + jwt, 404, ""},
      {"ip=100.64.9.7&port=22", 401, ""},
      {"ip=100.64.9.7&port=22&jwt=" + token(entry(1), now()), 401, ""},
      {"ip=100.64.9.7&port=0&jwt=" + jwt, 400, ""},
      {"ip=100.64.9&port=22&jwt=" + jwt, 400, ""},
      {"ip=100.64.9.7&port=22&port=23&jwt=" + jwt, 400, ""},
  };
  for (const auto& c : cases) {
    auto res = getRelay(c.body);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, c.status) << c.body;
    if (c.status == 200) {
      EXPECT_EQ(nlohmann::json::parse(res->body)["relay"], c.relay);
    }
  }
  // The log keeps the form without its token.
  for (const auto& s : broker_->Log()) EXPECT_EQ(s.form.find("jwt"), std::string::npos) << s.form;
}

// Without keys, route accepts an empty token list, and answer_akey_ stays empty.
TEST_F(DevBrokerTest, WithoutKeysGetRelayRefusesATokenAndRouteWantsNone) {
  Options o;
  o.routes = {ParseRoute("100.64.0.0/10=127.0.0.1:7001").value()};
  start(o, {});
  EXPECT_EQ(getRelay("ip=100.64.9.7&port=22")->status, 200);
  EXPECT_EQ(getRelay("ip=100.64.9.7&port=22&jwt=" + token(entry(0), now()))->status, 400);
  auto r = route({});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_FALSE(r.response->Akey.IsSet());  // a local-style answer: no akey to name
}

TEST_F(DevBrokerTest, FaultsAndStallEndingAtStop) {
  const std::string body = "ip=100.64.9.7&port=22&jwt=" + token(entry(0), now());
  // Faults are switched between requests, and each switch affects only the next request.
  broker_->SetGetRelayFault(ParseFault("status=302").value());
  EXPECT_EQ(getRelay(body)->status, 302);
  broker_->SetGetRelayFault(ParseFault("empty-relay").value());
  EXPECT_EQ(nlohmann::json::parse(getRelay(body)->body)["relay"], "");
  broker_->SetGetRelayFault(ParseFault("stall").value());
  std::thread stalled([&] { (void)getRelay(body); });
  // Polls for up to 1000 × 10 ms = 10 s until the request is held.
  for (int i = 0; i < 1000 && broker_->Stalled() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(broker_->Stalled(), 1);
  const auto begin = std::chrono::steady_clock::now();
  broker_->Stop();  // releases the stalled request
  stalled.join();
  // Finishing well under the two-minute stall bound shows that Stop released the request.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
  EXPECT_FALSE(ParseFault("sometimes").ok());
  EXPECT_FALSE(ParseFault("status=99").ok());
}

// Needs OSTRA_BUILD_DIR. Exit status 0 is expected for help and 2 for a /33 prefix or an unknown
// flag. A generated key file must validate, and the running program must answer a token made from
// that key.
TEST(DevBrokerProgram, HelpNewKeyAndServing) {
  const char* build = std::getenv("OSTRA_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  const std::string exe = std::string(build) + "/tools/devbroker/devbroker";
  auto help = ostra::testing::RunProcess({exe, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: devbroker"), std::string::npos);
  EXPECT_EQ(ostra::testing::RunProcess({exe, "--route", "100.64.0.0/33=127.0.0.1:1"}).status, 2);
  EXPECT_EQ(ostra::testing::RunProcess({exe, "--bogus"}).status, 2);

  ostra::testing::TempDir dir;
  const std::string key_file = dir.path() + "/key.json";
  auto made = ostra::testing::RunProcess({exe, "--new-key", kAkey1, "--out", key_file});
  ASSERT_EQ(made.status, 0) << made.err;
  std::ifstream in(key_file);
  auto e = broker::FromJSON(nlohmann::json::parse(in));
  ASSERT_TRUE(e.ok());
  auto [valid, problems] = broker::ValidateBrokerPrivateKeyEntry(*e);
  EXPECT_TRUE(valid) << (problems.empty() ? "" : problems[0].Text());

  const std::string ca = dir.path() + "/ca.pem";
  ostra::testing::BackgroundProcess p({exe, "--quiet", "--ca-out", ca, "--key-file", key_file, "--route",
                                       "100.64.0.0/10=127.0.0.1:7001"});
  std::string out = p.WaitForOutput("\n");
  ASSERT_NE(out.find("devbroker listening on 127.0.0.1:"), std::string::npos) << out << p.Err();
  const std::string address = out.substr(out.find("127.0.0.1:"), out.find('\n') - out.find("127.0.0.1:"));
  httplib::SSLClient cli("127.0.0.1", std::stoi(address.substr(10)));
  cli.set_ca_cert_path(ca.c_str());
  cli.enable_server_certificate_verification(true);
  auto res = cli.Post("/get-relay", "ip=100.64.0.1&port=22&jwt=" + token(*e, now()), "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"relay":"127.0.0.1:7001"})");
  // Stop returns the program's exit status, expected to be 0.
  EXPECT_EQ(p.Stop(), 0);
}

}  // namespace
}  // namespace ostra::devbroker

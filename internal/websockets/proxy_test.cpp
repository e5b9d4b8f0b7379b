// The relay session against the development relay: relay normalisation,
// browser login with abort and relay replacement, announcements shared
// through the token store.
#include "internal/websockets/proxy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "internal/base/format.h"
#include "internal/zpxclient/zpxclient.h"
#include "tests/support/process.h"
#include "tools/devrelay/relay.h"

namespace ostra::websockets {
namespace {

TEST(NewProxy, RelayForms) {
  struct Case {
    std::string relay, url, key, err;
  } cases[] = {
      {"relay.example", "https://relay.example", "relay.example", ""},
      {"https://relay.example:443", "https://relay.example", "relay.example", ""},
      {"https://relay.example:8443/", "https://relay.example:8443/", "relay.example:8443", ""},
      {"127.0.0.1:8443", "https://127.0.0.1:8443", "127.0.0.1:8443", ""},
      {"relay.example:8443", "", "", "Invalid URL: relay scheme relay.example:8443 invalid: must be https"},
      {"http://relay.example", "", "", "Invalid URL: relay scheme http://relay.example invalid: must be https"},
      {"", "", "", "Invalid URL: relay and origin can't be empty"},
      {"https://bad host", "", "", "Invalid URL: parse \"https://bad host\": invalid character \" \" in host name"},
  };
  for (const auto& c : cases) {
    auto p = Proxy::NewProxy(c.relay, "", "127.0.0.1", logutil::DiscardLogger());
    if (!c.err.empty()) {
      ASSERT_FALSE(p.ok()) << c.relay;
      EXPECT_EQ(p.error().Text(), c.err);
      EXPECT_NE(As<InvalidURLError>(p.error()), nullptr);
      continue;
    }
    ASSERT_TRUE(p.ok()) << c.relay << ": " << p.error().Text();
    EXPECT_EQ((*p)->Relay().String(), c.url);
    EXPECT_EQ((*p)->RelayKey(), c.key);
  }
  EXPECT_FALSE(Proxy::NewProxy("relay.example", "", "", logutil::DiscardLogger()).ok());
}

class ProxyWithRelay : public ::testing::Test {
 protected:
  void StartRelay(devrelay::Options options) {
    options.auto_approve = true;
    options.quiet = true;
    auto r = devrelay::Relay::Start(options, logutil::DiscardLogger());
    ASSERT_TRUE(r.ok()) << r.error().Text();
    relay = std::move(*r);
    ca = dir.path() + "/ca.pem";
    std::ofstream(ca) << relay->CACertPEM();
    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
    browser = dir.path() + "/browser.sh";
    std::ofstream(browser) << "#!/bin/sh\necho x >> " << dir.path() << "/opens\nexec curl -sS -L --cacert " << ca
                           << " -o /dev/null \"$1\"\n";
    ::chmod(browser.c_str(), 0755);
  }
  std::shared_ptr<Proxy> MakeProxy(const std::string& browser_cmd) {
    ProxyOptions o;
    o.use_callback_address = true;
    o.announce_poll = std::chrono::milliseconds(50);
    std::string store_dir = dir.path() + "/store";
    o.open_token_store = [store_dir]() -> Result<std::shared_ptr<storage::AuthTokenStorage>> {
      auto s = storage::GetRelayDataStore(store_dir, logutil::DiscardLogger());
      if (!s.ok()) return s.error();
      return std::shared_ptr<storage::AuthTokenStorage>(std::make_shared<storage::RelayDataStore>(std::move(*s)));
    };
    auto p = Proxy::NewProxy(relay->BaseURL(), browser_cmd, "127.0.0.1", logutil::DiscardLogger(), o);
    EXPECT_TRUE(p.ok());
    return *p;
  }
  int Opens() {
    std::ifstream in(dir.path() + "/opens");
    int n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  }
  testing::TempDir dir;
  std::string ca, browser;
  std::unique_ptr<devrelay::Relay> relay;
};

TEST_F(ProxyWithRelay, LoginStoresCookiesAndAbortOnlyHitsAWaitingLogin) {
  StartRelay({});
  auto p = MakeProxy(browser);
  EXPECT_FALSE(p->AbortAuth()) << "no login is waiting: nothing happens";
  ASSERT_FALSE(p->Authenticate(kConnTypeSSH, ""));
  EXPECT_TRUE(p->GetCookieHeader().starts_with("devrelay_auth=")) << p->GetCookieHeader();
  EXPECT_EQ(Opens(), 1);

  // A browser that never completes the login: the wait ends only by abort.
  auto stuck = MakeProxy("/bin/true");
  Error result;
  std::atomic<bool> done{false};
  std::thread t([&] {
    result = stuck->Authenticate(kConnTypeSSH, "");
    done = true;
  });
  for (int i = 0; i < 400 && !done; ++i) {
    stuck->AbortAuth();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  t.join();
  EXPECT_TRUE(Is(result, ErrAuthAborted)) << result.Text();
  EXPECT_EQ(stuck->GetCookieHeader(), "");
}

TEST_F(ProxyWithRelay, CallbackMayNameAnotherHttpsRelayButNotHttp) {
  devrelay::Options options;
  options.relay_param = "https://localhost:1/";
  StartRelay(options);
  auto p = MakeProxy(browser);
  ASSERT_FALSE(p->Authenticate(kConnTypeSSH, ""));
  EXPECT_EQ(p->Relay().String(), "https://localhost:1/");
  EXPECT_TRUE(p->GetCookieHeader().starts_with("devrelay_auth="));

  relay->Stop();
  options.relay_param = "http://localhost:1/";
  StartRelay(options);
  auto q = MakeProxy(browser);
  Error err = q->Authenticate(kConnTypeSSH, "");
  ASSERT_NE(As<InvalidURLError>(err), nullptr) << err.Text();
  EXPECT_TRUE(err.Text().starts_with("Invalid URL: server-provided relay url")) << err.Text();
}

TEST_F(ProxyWithRelay, AnnouncementValidity) {
  StartRelay({});
  auto p = MakeProxy(browser);
  auto now = std::chrono::system_clock::now();
  struct Case {
    std::string value;
    bool valid;
  } cases[] = {
      {Sprintf("||||%s|%d", FormatRFC3339(now), ::getpid()), true},
      {Sprintf("||||%s|%d", FormatRFC3339(now - std::chrono::seconds(301)), ::getpid()), false},
      {Sprintf("||||%s|%d", FormatRFC3339(now), 999999999), false},
      {Sprintf("||||%s|%d", FormatRFC3339(now + std::chrono::seconds(3600)), ::getpid()), false},
      {Sprintf("||||%s|%s", FormatRFC3339(now), "12x"), false},
      {Sprintf("||||%s|%d|x", FormatRFC3339(now), ::getpid()), false},
      {"||||yesterday|1", false},
      {"||||", false},
  };
  for (const auto& c : cases) EXPECT_EQ(p->authAnnounceValid(c.value), c.valid) << c.value;
}

TEST_F(ProxyWithRelay, WaitsForAnotherProcessesLoginInsteadOfOpeningTheBrowser) {
  StartRelay({});
  auto first = MakeProxy(browser);
  ASSERT_FALSE(first->Authenticate(kConnTypeSSH, ""));
  std::string token = serializeCookies({{"devrelay_auth", first->GetCookieHeader().substr(14)}});

  auto store = storage::GetRelayDataStore(dir.path() + "/store", logutil::DiscardLogger());
  ASSERT_TRUE(store.ok());
  auto waiting = MakeProxy("/nonexistent-browser");
  const std::string key = waiting->RelayKey();
  ASSERT_FALSE(store->SetToken(key, Sprintf("||||%s|%d", FormatRFC3339(std::chrono::system_clock::now()), ::getpid())));
  std::thread finisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    store->SetToken(key, token);
  });
  int validations = 0;
  Error err = waiting->getAuthToken(*store, kConnTypeSSH, [&]() -> Error {
    ++validations;
    return {};
  });
  finisher.join();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(validations, 1);
  EXPECT_EQ(waiting->GetCookieHeader(), first->GetCookieHeader());
  EXPECT_EQ(Opens(), 1);
}

TEST_F(ProxyWithRelay, RejectedTokenIsClearedAndASecondRejectionAfterLoginIsReturned) {
  StartRelay({});
  auto store = storage::GetRelayDataStore(dir.path() + "/store", logutil::DiscardLogger());
  ASSERT_TRUE(store.ok());
  auto p = MakeProxy(browser);
  ASSERT_FALSE(store->SetToken(p->RelayKey(), "devrelay_auth=stale"));
  int calls = 0;
  Error err = p->getAuthToken(*store, kConnTypeSSH, [&]() -> Error {
    ++calls;
    return MakeError<AuthenticationError>(302, "");
  });
  ASSERT_NE(As<AuthenticationError>(err), nullptr);
  EXPECT_EQ(calls, 2) << "the stale token, then the fresh login";
  EXPECT_EQ(Opens(), 1);
  auto left = store->GetToken(p->RelayKey());
  EXPECT_TRUE(!left.ok() || left->empty()) << "the rejected fresh token is not kept";
}

TEST_F(ProxyWithRelay, SessionRequestFailuresReportTheirHealthAgentCodes) {
  devrelay::Options options;
  options.allow["127.0.0.1:7"] = "127.0.0.1:7";
  options.allow["127.0.0.1:8"] = "127.0.0.1:8";
  options.cert_fail_ports = {8};
  StartRelay(options);
  std::vector<zpxclient::ErrorCode> codes;
  std::mutex mu;
  auto previous = zpxclient::SetSendErrorCode([&](zpxclient::ErrorCode code, const logutil::LoggerPtr&) {
    std::lock_guard<std::mutex> lock(mu);
    codes.push_back(code);
    return Error();
  });
  auto p = MakeProxy(browser);
  ASSERT_FALSE(p->Authenticate(kConnTypeSSH, ""));
  auto forbidden = p->createSession("127.0.0.1", "9", kConnTypeSSH);
  ASSERT_NE(As<ForbiddenEndpointError>(forbidden.error()), nullptr) << forbidden.error().Text();
  auto bad_cert = p->createSession("127.0.0.1", "8", kConnTypeSSH);
  ASSERT_NE(As<InvalidCertificateEndpointError>(bad_cert.error()), nullptr) << bad_cert.error().Text();

  ::unsetenv("SSL_CERT_FILE");  // the relay's certificate is now untrusted
  auto untrusted = MakeProxy(browser);
  auto tls = untrusted->createSession("127.0.0.1", "7", kConnTypeSSH);
  ASSERT_NE(As<TransportError>(tls.error()), nullptr) << tls.error().Text();
  EXPECT_TRUE(tls.error().Text().starts_with("Get \"" + relay->BaseURL() + "/proxy?")) << tls.error().Text();
  zpxclient::SetSendErrorCode(previous);
  EXPECT_EQ(codes, (std::vector<zpxclient::ErrorCode>{zpxclient::ForbiddenEndpointCode,
                                                      zpxclient::EndpointCertificateErrorCode,
                                                      zpxclient::CertificateErrorCode}));
}

}  // namespace
}  // namespace ostra::websockets

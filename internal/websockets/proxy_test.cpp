// The relay session against the development relay: relay normalisation,
// browser login with abort and relay replacement, announcements shared
// through the token store.
#include "internal/websockets/proxy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "brokerapiclient/testing/tls_fixture.h"
#include "internal/base/format.h"
#include "internal/zpxclient/zpxclient.h"
#include "tests/support/process.h"
#include "tools/devrelay/relay.h"

namespace ostra::websockets {
namespace {

// Covers the accepted and refused relay forms. A bare host gains https. An explicit :443 is
// dropped from both URL and key, while any other port stays in the key. An IP with a port is
// accepted, but a host name with a port and no scheme is refused as not https.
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
  // An empty origin is refused even when the relay is valid.
  EXPECT_FALSE(Proxy::NewProxy("relay.example", "", "", logutil::DiscardLogger()).ok());
}

class ProxyWithRelay : public ::testing::Test {
 protected:
  // Trusts the dev relay's CA through SSL_CERT_FILE, which child processes inherit. It also writes
  // a shell browser that counts each open in "opens" and fetches the login URL with curl,
  // following redirects. With auto_approve, that fetch is what completes the login.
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
    // The stand-in browser reports a failed fetch in a file (its output goes
    // nowhere); TearDown fails the test on any such report.
    std::ofstream(browser) << "#!/bin/sh\necho x >> " << dir.path() << "/opens\n"
                           << "curl -sS -L --cacert " << ca << " -o /dev/null \"$1\" 2>>" << dir.path()
                           << "/browser-failures || echo \"failed: $1\" >> " << dir.path() << "/browser-failures\n";
    ::chmod(browser.c_str(), 0755);
  }
  void TearDown() override {
    // Runs after tests that never started a relay too; a missing failure file reads as empty and
    // passes.
    std::ifstream in(dir.path() + "/browser-failures");
    std::string failures((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(failures, "") << "the stand-in browser's fetch failed";
  }
  // RecordingBrowser writes a browser that only records the URL it was given.
  std::string RecordingBrowser() {
    std::string path = dir.path() + "/recording-browser.sh";
    std::ofstream(path) << "#!/bin/sh\necho \"$1\" > " << dir.path() << "/opened-url\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // OpenedCallbackPort waits (bounded) for the recording browser and
  // returns the callback port named in its URL ("" when none came).
  std::string OpenedCallbackPort() {
    // 400 tries of 25 ms bound the wait to about 10 s.
    for (int i = 0; i < 400; ++i) {
      std::ifstream in(dir.path() + "/opened-url");
      std::string url;
      std::getline(in, url);
      size_t at = url.find("lport=");
      // Takes the text between "lport=" and the next '&'. For "…?lport=50123&x=1" that is "50123".
      // With no '&', find gives npos, the length overflows to a huge value, and substr takes the
      // rest.
      if (at != std::string::npos) return url.substr(at + 6, url.find('&', at) - at - 6);
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return "";
  }
  // Callback sends one GET of the callback page with the given query.
  static int Callback(const std::string& port, const std::string& query) {
    auto r = testing::RunProcess({"/usr/bin/curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                                  "http://127.0.0.1:" + port + "/callback?" + query});
    // Returns the status curl prints, or 0 when it printed nothing because no connection was made.
    return r.out.empty() ? 0 : std::stoi(r.out);
  }
  std::shared_ptr<Proxy> MakeProxy(const std::string& browser_cmd) {
    ProxyOptions o;
    o.use_callback_address = true;
    o.announce_poll = std::chrono::milliseconds(50);
    std::string store_dir = dir.path() + "/store";
    // Every proxy of a test opens the same store directory, so they share announcements and tokens
    // as separate processes would.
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
  // No login is waiting: the abort must not linger and cancel the next one.
  (void)p->AbortAuth();
  ASSERT_FALSE(p->Authenticate(kConnTypeSSH, ""));
  EXPECT_TRUE(p->GetCookieHeader().starts_with("devrelay_auth=")) << p->GetCookieHeader();
  EXPECT_EQ(Opens(), 1);

  // A browser that never completes the login: the wait ends only by abort.
  auto stuck = MakeProxy(RecordingBrowser());
  Error result;
  std::atomic<bool> done{false};
  std::thread t([&] {
    result = stuck->Authenticate(kConnTypeSSH, "");
    done = true;
  });
  // Aborts repeatedly because the thread may not yet be waiting when the first abort arrives, and
  // an abort then does nothing.
  for (int i = 0; i < 400 && !done; ++i) {
    (void)stuck->AbortAuth();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (!done) {
    // The abort did not work: end the login through its callback so that
    // the test fails instead of hanging in join.
    ADD_FAILURE() << "AbortAuth did not end the waiting login";
    std::string port = OpenedCallbackPort();
    if (!port.empty()) Callback(port, "unblock=1");
  }
  t.join();
  EXPECT_TRUE(Is(result, ErrAuthAborted)) << result.Text();
  EXPECT_EQ(stuck->GetCookieHeader(), "");
}

TEST_F(ProxyWithRelay, CallbackValuesWithControlBytesAreSkipped) {
  StartRelay({});
  auto p = MakeProxy(RecordingBrowser());
  Error result;
  std::thread t([&] { result = p->Authenticate(kConnTypeSSH, ""); });
  std::string port = OpenedCallbackPort();
  // The query holds CR LF, tab and DEL in values and LF in a name; only "good=1" is clean.
  int status = port.empty() ? 0 : Callback(port, "good=1&tok=abc%0D%0AX-Injected:%20yes&tab=a%09b&del=x%7F&bad%0Aname=1");
  t.join();
  ASSERT_EQ(status, 200);
  ASSERT_FALSE(result) << result.Text();
  // Only the clean cookie is kept, sent and stored.
  EXPECT_EQ(p->GetCookieHeader(), "good=1");
}

TEST(ProxyDeath, UnopenableTokenStoreEndsTheProcessWithoutExitHandlers) {
  // The threadsafe style re-executes the test binary for the child, so the thread started inside
  // it begins from a fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Dial runs on a worker task in the TCP proxy; ending the process from
  // there must not run exit handlers or static destructors under the other
  // threads. The handler here would change the exit status to 7.
  EXPECT_EXIT(
      {
        std::atexit([] { ::_exit(7); });
        ProxyOptions o;
        o.use_callback_address = true;
        o.open_token_store = []() -> Result<std::shared_ptr<storage::AuthTokenStorage>> {
          return NewError("no store");
        };
        auto p = Proxy::NewProxy("relay.example", "/bin/false", "127.0.0.1", logutil::DiscardLogger(), o);
        std::thread([&] { (void)(*p)->Dial("host.example:22", kConnTypeSSH); }).join();
        std::exit(3);
      },
      ::testing::ExitedWithCode(1), "");
}

// Each case starts from a jar holding a and b, applies one Set-Cookie for a, and checks whether a
// is replaced or deleted. Max-Age overrides Expires either way, and an unparsable Expires is
// ignored.
TEST(CookieJar, DeletionByPastExpiryOrMaxAgeAndHeaderForms) {
  auto url = ParseURL("https://relay.example/cookie");
  ASSERT_TRUE(url.ok());
  struct Case {
    std::string set_cookie;
    bool kept;
  } cases[] = {
      {"a=1; Path=/", true},
      {"a=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT", false},
      {"a=1; expires=Wed, 21-Oct-2015 07:28:00 GMT; Secure", false},
      {"a=1; Expires=Fri, 01 Jan 2100 00:00:00 GMT", true},
      {"a=1; Max-Age=0", false},
      {"a=1; Max-Age=-5", false},
      {"a=1; Max-Age=60; Expires=Thu, 01 Jan 1970 00:00:00 GMT", true},  // Max-Age decides
      {"a=1; Max-Age=0; Expires=Fri, 01 Jan 2100 00:00:00 GMT", false},
      {"a=1; Expires=not a date", true},
      // Dates beyond what the clock holds keep their meaning without overflowing.
      {"a=1; Expires=Fri, 01 Jan 4200 00:00:00 GMT", true},
      {"a=1; Expires=Mon, 01 Jan 1601 00:00:00 GMT", false},
  };
  for (const auto& c : cases) {
    CookieJar jar;
    jar.SetCookies(*url, {{"a", "old", true, true}, {"b", "2", true, true}});
    jar.SetFromHeader(*url, c.set_cookie);
    EXPECT_EQ(jar.Header(*url), c.kept ? "a=1; b=2" : "b=2") << c.set_cookie;
  }
  // A value with CR LF (from a tampered store, say) never splits the header.
  CookieJar jar;
  jar.SetCookies(*url, {{"tok", "abc\r\nX-Injected: yes", true, true}, {"ok", "1", true, true}});
  // The CR LF is removed and the value is quoted, so the header stays on one line.
  EXPECT_EQ(jar.Header(*url), "tok=\"abcX-Injected: yes\"; ok=1");
}

TEST(RelayHTTPClient, HeaderFieldsStayOneLineAndBodiesAreBounded) {
  auto ca = ostra::testing::MakeTestCA();
  ostra::testing::RecordingHTTPSServer server(ca);
  testing::TempDir dir;
  std::ofstream(dir.path() + "/ca.pem") << ca.ca_cert_pem;
  ::setenv("SSL_CERT_FILE", (dir.path() + "/ca.pem").c_str(), 1);
  auto jar = std::make_shared<CookieJar>();
  RelayHTTPClient client(false, jar);
  auto url = ParseURL("https://" + server.HostPort() + "/proxy");
  ASSERT_TRUE(url.ok());
  jar->SetCookies(*url, {{"tok", "abc\r\nX-Injected: yes", true, true}});
  server.SetResponse(200, "sid");
  auto r = client.Get(*url, {});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].Header("Cookie"), "tok=\"abcX-Injected: yes\"");
  EXPECT_EQ(server.Requests()[0].Header("X-Injected"), "");

  // A header value with CR LF is refused before any request is sent, as the unchanged request
  // count shows.
  auto refused = client.Get(*url, {{"User-Agent", "ua\r\nX-Injected: yes"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Text().find("invalid header field"), std::string::npos) << refused.error().Text();
  EXPECT_EQ(server.Requests().size(), 1u) << "nothing was sent";

  // One byte over kMaxRelayResponseBytes makes the request fail.
  server.SetResponse(200, std::string(kMaxRelayResponseBytes + 1, 'x'));
  auto huge = client.Get(*url, {});
  ASSERT_FALSE(huge.ok());
  EXPECT_NE(huge.error().Text().find("response body larger than"), std::string::npos) << huge.error().Text();
  ::unsetenv("SSL_CERT_FILE");
}

// A relay that completes TLS and then never answers: the request ends at
// its deadline with a transport error instead of waiting for ever.
TEST(RelayHTTPClient, AStalledRelayFailsTheRequestAtItsDeadline) {
  auto ca = ostra::testing::MakeTestCA();
  ostra::testing::RecordingHTTPSServer server(ca);
  testing::TempDir dir;
  std::ofstream(dir.path() + "/ca.pem") << ca.ca_cert_pem;
  ::setenv("SSL_CERT_FILE", (dir.path() + "/ca.pem").c_str(), 1);
  // The timeout is lowered so the stalled request fails within half a second.
  SetRelayRequestTimeout(std::chrono::milliseconds(500));
  RelayHTTPClient client(false, std::make_shared<CookieJar>());
  auto url = ParseURL("https://" + server.HostPort() + "/proxy");
  ASSERT_TRUE(url.ok());
  server.SetStall(true);
  auto r = client.Get(*url, {});
  server.SetStall(false);
  // Restored before the assertions, so a failing assertion cannot leave the short timeout set for
  // later tests.
  SetRelayRequestTimeout(kRelayRequestTimeout);
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_FALSE(r.ok()) << "a relay that never answers made the request succeed";
  EXPECT_NE(As<TransportError>(r.error()), nullptr) << r.error().Text();
  EXPECT_EQ(server.Requests().size(), 1u) << "the request reached the relay";
}

TEST_F(ProxyWithRelay, CallbackMayNameAnotherHttpsRelayButNotHttp) {
  devrelay::Options options;
  // The dev relay's login then names this relay. An https one replaces Relay() after the login; an
  // http one fails the login with InvalidURLError.
  options.relay_param = "https://localhost:1/";
  StartRelay(options);
  auto p = MakeProxy(browser);
  ASSERT_FALSE(p->Authenticate(kConnTypeSSH, ""));
  EXPECT_EQ(p->Relay().String(), "https://localhost:1/");
  EXPECT_TRUE(p->GetCookieHeader().starts_with("devrelay_auth="));

  relay->Stop();
  options.relay_param = "http://localhost:1/";
  // StartRelay writes a new CA file and browser for the restarted relay.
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
  // substr(14) drops the 14 characters of "devrelay_auth=", which assumes the header holds only
  // that cookie.
  std::string token = serializeCookies({{"devrelay_auth", first->GetCookieHeader().substr(14)}});

  auto store = storage::GetRelayDataStore(dir.path() + "/store", logutil::DiscardLogger());
  ASSERT_TRUE(store.ok());
  // This browser command cannot run, so success can only come from cookies in the store.
  auto waiting = MakeProxy("/nonexistent-browser");
  const std::string key = waiting->RelayKey();
  // A fresh announcement naming this live process makes getAuthToken poll instead of claiming the
  // record.
  ASSERT_FALSE(store->SetToken(key, Sprintf("||||%s|%d", FormatRFC3339(std::chrono::system_clock::now()), ::getpid())));
  std::thread finisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // After 300 ms the announcement is replaced by the first proxy's cookies; the next 50 ms poll
    // loads them into the jar.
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
  // Still one open, from the first proxy: the waiting proxy never logged in.
  EXPECT_EQ(Opens(), 1);
}

TEST_F(ProxyWithRelay, RejectedTokenIsClearedAndASecondRejectionAfterLoginIsReturned) {
  StartRelay({});
  auto store = storage::GetRelayDataStore(dir.path() + "/store", logutil::DiscardLogger());
  ASSERT_TRUE(store.ok());
  auto p = MakeProxy(browser);
  ASSERT_FALSE(store->SetToken(p->RelayKey(), "devrelay_auth=stale"));
  int calls = 0;
  // The validator refuses every time. The stale token is cleared, one login runs, its cookies are
  // refused too, and that error is returned.
  Error err = p->getAuthToken(*store, kConnTypeSSH, [&]() -> Error {
    ++calls;
    return MakeError<AuthenticationError>(302, "");
  });
  ASSERT_NE(As<AuthenticationError>(err), nullptr);
  EXPECT_EQ(calls, 2) << "the stale token, then the fresh login";
  EXPECT_EQ(Opens(), 1);
  auto left = store->GetToken(p->RelayKey());
  // The refused fresh cookies are cleared, leaving an empty or absent record.
  EXPECT_TRUE(!left.ok() || left->empty()) << "the rejected fresh token is not kept";
}

TEST_F(ProxyWithRelay, SessionRequestFailuresReportTheirHealthAgentCodes) {
  devrelay::Options options;
  options.allow["127.0.0.1:7"] = "127.0.0.1:7";
  options.allow["127.0.0.1:8"] = "127.0.0.1:8";
  // Port 8 is allowed but listed as failing its certificate; port 9 is not in the allow list.
  options.cert_fail_ports = {8};
  StartRelay(options);
  std::vector<zpxclient::ErrorCode> codes;
  std::mutex mu;
  // Records each code sent through the error-code hook; the previous hook is restored before the
  // comparison.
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
  // The error text shows the session request is a GET to /proxy on the relay.
  EXPECT_TRUE(tls.error().Text().starts_with("Get \"" + relay->BaseURL() + "/proxy?")) << tls.error().Text();
  zpxclient::SetSendErrorCode(previous);
  // One code per failure, in the order the requests were made.
  EXPECT_EQ(codes, (std::vector<zpxclient::ErrorCode>{zpxclient::ForbiddenEndpointCode,
                                                      zpxclient::EndpointCertificateErrorCode,
                                                      zpxclient::CertificateErrorCode}));
}

}  // namespace
}  // namespace ostra::websockets

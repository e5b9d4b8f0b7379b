// The configuration server over real loopback HTTP: the route table, the
// port search, the hand-over of registrations and keys to the TCP proxy, the
// confirmation page, the Host/Origin/peer checks and the stop.
#include "internal/configlistener/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "brokerapiclient/encoding.h"
#include "internal/configlistener/testing/memory_read_writer.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"

namespace ostra::configlistener {
namespace {

using ::testing::HasSubstr;
using testing::MemoryReadWriter;

// LogCapture keeps every logged line.
class LogCapture final : public logutil::Writer {
 public:
  // The logger may write from the serving thread while the test reads Text, so both sides take
  // mu_.
  Error Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_ += bytes;
    return {};
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

struct Answer {
  int status = 0;
  std::string head;  // status line and header fields
  std::string body;
  // The leading "\r\n" keeps the search off the status line and makes it match whole names only,
  // with exact case. For head "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n",
  // Header("Content-Type") gives "application/json", and an absent name gives "".
  std::string Header(const std::string& name) const {
    const std::string key = "\r\n" + name + ": ";
    size_t at = head.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    // This find always succeeds because sendRaw keeps the CRLF that ends the last header field in
    // head.
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

// connectTo opens a TCP connection to 127.0.0.1:port.
int connectTo(uint16_t port) {
  // Returns -1 when nothing accepts on the port; the Stop test relies on this.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // A failed connect closes the socket, so callers only ever need to close a valid fd.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// exchange sends raw request bytes on a new connection and reads the answer
// until the server closes it.
Answer sendRaw(uint16_t port, const std::string& request) {
  Answer a;
  int fd = connectTo(port);
  if (fd < 0) return a;
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string all;
  char buf[8192];
  // Reading until end of stream works only because every request from Req says "Connection:
  // close", or because the server cuts the connection.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  size_t end = all.find("\r\n\r\n");
  // Anything that is not a whole HTTP/1.1 head, such as a connection closed with no answer, leaves
  // status 0.
  if (all.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return a;
  // The three digits right after "HTTP/1.1 " are the status: "HTTP/1.1 403 Forbidden" gives 403.
  a.status = std::stoi(all.substr(9, 3));
  // head keeps the CRLF that ends the last header field, which Header needs to cut out the last
  // value.
  a.head = all.substr(0, end + 2);
  a.body = all.substr(end + 4);
  return a;
}

// Req builds a request: headers are given whole ("Name: value").
struct Req {
  std::string method;
  std::string path;
  std::vector<std::string> headers;
  std::string body;
  // Set to false, the case supplies its own Host header, or none at all.
  bool default_host = true;

  std::string Bytes(uint16_t port) const {
    std::string out = method + " " + path + " HTTP/1.1\r\n";
    if (default_host) out += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& h : headers) out += h + "\r\n";
    // Content-Length is always sent, 0 for an empty body, so the server never waits for more.
    // "Connection: close" makes it close after the answer, which ends sendRaw's read.
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return out;
  }
};

const std::string kJSON = "Content-Type: application/json";
const std::string kForm = "Content-Type: application/x-www-form-urlencoded";

class ConfigServerTest : public ::testing::Test {
 protected:
  // Each test gets its own proxy, log and server bound to one free port chosen just before. Start
  // must bind exactly that port.
  void SetUp() override {
    log_ = std::make_shared<LogCapture>();
    server_ = HTTPConfigServer::NewHTTP(&proxy_, std::make_shared<logutil::Logger>(log_, "", 0));
    const auto port = static_cast<uint16_t>(ostra::testing::FreeLoopbackPort());
    // A range of one port makes Port predictable; a busy port fails SetUp instead of silently
    // moving.
    server_->SetPortRange(port, port);
    ASSERT_FALSE(server_->Start());
    port_ = server_->Port();
    ASSERT_EQ(port_, port);
  }
  Answer Send(const Req& r) { return sendRaw(port_, r.Bytes(port_)); }
  // This matches what checkOrigin compares against when Req sends its default Host, so it counts
  // as the server's own page.
  std::string Self() const { return "http://127.0.0.1:" + std::to_string(port_); }

  MemoryReadWriter proxy_;
  std::shared_ptr<LogCapture> log_;
  std::unique_ptr<HTTPConfigServer> server_;
  uint16_t port_ = 0;
};

TEST_F(ConfigServerTest, RouteTable) {
  struct Case {
    Req req;
    int status;
    std::string body;  // exact; "*" matches any body
    // An empty registered_url means the proxy was set to an empty URL, as {"kvr":""} does. kPlain
    // means the proxy was never set.
    std::string registered_url = "";  // what the proxy holds afterwards ("-": never set)
  };
  const std::string kPlain = "-";
  // As the first two cases show, the path, query and fragment of the registered text are dropped
  // and any scheme becomes https.
  const Case cases[] = {
      // "/register": JSON only, exactly one Content-Type, one member "kvr".
      {{"POST", "/register", {kJSON}, R"({"kvr":"kvr.example.com:8443/path?q=1#f"})"}, 200, "",
       "https://kvr.example.com:8443"},
      {{"POST", "/register", {"Content-Type: application/json; charset=utf-8"}, R"({"kvr":"ab://kvr.example/x"})"},
       200, "", "https://kvr.example"},
      {{"POST", "/register", {kJSON}, R"({"kvr":""})"}, 200, "", ""},
      {{"POST", "/register", {kJSON}, R"({"kvr":"http://kvr.example"})"}, 400,
       "registration failed: KVR hostname cannot start with http: http://kvr.example\n", kPlain},
      {{"POST", "/register", {kJSON}, R"({"kvr":"a","other":1})"}, 400,
       "registration failed: could not decode request body: json: unknown field \"other\"\n", kPlain},
      {{"POST", "/register", {kJSON}, R"({"kvr":5})"}, 400,
       "registration failed: could not decode request body: json: cannot unmarshal number into the field "
       "\"kvr\" of type string\n",
       kPlain},
      {{"POST", "/register", {kJSON}, R"(["kvr"])"}, 400,
       "registration failed: could not decode request body: json: cannot unmarshal array into a registration "
       "command\n",
       kPlain},
      {{"POST", "/register", {kJSON}, ""}, 400, "registration failed: could not decode request body: EOF\n", kPlain},
      {{"POST", "/register", {kJSON, kJSON}, R"({"kvr":"a"})"}, 400,
       "registration failed: malformed content-type header\n", kPlain},
      {{"POST", "/register", {kForm}, "kvr=kvr.example"}, 400, "", kPlain},
      {{"POST", "/register", {"Content-Type: application/json;charset=utf-8"}, R"({"kvr":"a"})"}, 400, "", kPlain},
      {{"POST", "/register", {"Content-Type: Application/JSON"}, R"({"kvr":"a"})"}, 400, "", kPlain},
      {{"POST", "/register", {}, R"({"kvr":"a"})"}, 400, "", kPlain},
      {{"GET", "/register", {}, ""}, 405, "", kPlain},
      {{"PUT", "/register", {kJSON}, R"({"kvr":"a"})"}, 405, "", kPlain},
      // "/confirm_registration": form only; the page itself is checked below.
      {{"POST", "/confirm_registration", {kForm}, "kvr=kvr.example"}, 200, "*", kPlain},
      {{"POST", "/confirm_registration", {kForm}, "kvr=a&kvr=b"}, 400, "", kPlain},
      {{"POST", "/confirm_registration", {kForm}, "other=a"}, 400, "", kPlain},
      {{"POST", "/confirm_registration", {kForm}, "kvr=http://kvr.example"}, 400, "", kPlain},
      {{"POST", "/confirm_registration", {kForm}, "kvr=%zz"}, 400, "", kPlain},
      {{"POST", "/confirm_registration?kvr=a", {kForm}, ""}, 400, "", kPlain},  // the query does not count
      {{"POST", "/confirm_registration", {kJSON}, R"({"kvr":"a"})"}, 400, "", kPlain},
      {{"GET", "/confirm_registration", {}, ""}, 405, "", kPlain},
      // "/status", "/clear", "/save-private-key".
      {{"GET", "/status", {}, ""}, 200, "{\"version\":\"2.0.9\",\"registered_scopes\":[\"\"]}\n", kPlain},
      {{"POST", "/status", {}, ""}, 405, "", kPlain},
      {{"POST", "/clear", {}, "ignored"}, 200, "", kPlain},
      {{"GET", "/clear", {}, ""}, 405, "", kPlain},
      {{"POST", "/save-private-key", {kForm}, "akey=x"}, 400, "invalid request\n", kPlain},
      {{"POST", "/save-private-key", {kForm}, "akey=%zz"}, 400, "invalid request\n", kPlain},
      {{"GET", "/save-private-key", {}, ""}, 405, "", kPlain},
      // Anything else is not found.
      {{"GET", "/", {}, ""}, 404, "404 page not found\n", kPlain},
      {{"POST", "/register/", {kJSON}, R"({"kvr":"a"})"}, 404, "404 page not found\n", kPlain},
  };
  // A server and proxy per case keep one case's registration from changing the origin rules or
  // state another case sees.
  for (const auto& c : cases) {
    // Each case gets a server over a proxy of its own.
    MemoryReadWriter fresh;
    // A null logger exercises NewHTTP's fallback to a discarding logger.
    auto server = HTTPConfigServer::NewHTTP(&fresh, nullptr);
    const auto port = static_cast<uint16_t>(ostra::testing::FreeLoopbackPort());
    server->SetPortRange(port, port);
    ASSERT_FALSE(server->Start());
    SCOPED_TRACE(c.req.method + " " + c.req.path + " " + c.req.body);
    Answer a = sendRaw(port, c.req.Bytes(port));
    EXPECT_EQ(a.status, c.status);
    if (c.body != "*") {
      EXPECT_EQ(a.body, c.body);
    }
    // Refusals that carry text come from PlainError, including the 404 page, and are expected as
    // plain text.
    if (!c.body.empty() && c.body != "*" && c.status != 200) {
      EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8");
    }
    auto state = fresh.Snapshot();
    // The snapshot shows whether a refused request left the proxy untouched.
    if (c.registered_url == kPlain) {
      EXPECT_FALSE(state.set);
    } else {
      EXPECT_TRUE(state.set);
      EXPECT_EQ(state.broker_url, c.registered_url);
    }
    // Stopping each server ends its thread and frees the port before the next case.
    server->Stop();
  }
}

TEST_F(ConfigServerTest, RegistrationReachesTheProxyAndShowsInStatus) {
  Answer a = Send({"POST", "/register", {kJSON, "Origin: " + Self()}, R"({"kvr":"ab://kvr.example:9443/p"})"});
  EXPECT_EQ(a.status, 200);
  auto s = proxy_.Snapshot();
  EXPECT_EQ(s.broker_type, "remoteBroker");
  EXPECT_EQ(s.broker_url, "https://kvr.example:9443");
  EXPECT_THAT(log_->Text(), HasSubstr("setting Broker to type remoteBroker target https://kvr.example:9443\n"));

  // "/status" reports the registration just stored, as the single registered scope.
  a = Send({"GET", "/status", {}, ""});
  EXPECT_EQ(a.body, "{\"version\":\"2.0.9\",\"registered_scopes\":[\"https://kvr.example:9443\"]}\n");
  EXPECT_EQ(a.Header("Content-Type"), "application/json");

  // No Origin is sent, as from a process that is not a browser, so kSelfOrRelay admits the
  // request.
  EXPECT_EQ(Send({"POST", "/clear", {}, ""}).status, 200);
  EXPECT_EQ(proxy_.Snapshot().broker_url, "");
  EXPECT_THAT(log_->Text(), HasSubstr("cleared target broker"));
}

TEST_F(ConfigServerTest, ProxyFailuresAreReportedNotAnsweredAsSuccess) {
  // The proxy's failure must reach the client as 500 with the reason, not as a 200.
  proxy_.FailSet(NewError("store locked"));
  Answer a = Send({"POST", "/register", {kJSON}, R"({"kvr":"kvr.example"})"});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "registration failed: store locked\n");

  proxy_.FailClear(NewError("coordinator gone"));
  a = Send({"POST", "/clear", {}, ""});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "failed to clear target broker coordinator gone\n");
  EXPECT_THAT(log_->Text(), HasSubstr("failed to clear target broker coordinator gone\n"));

  // On "/status" the reason goes only to the log; the answer is an empty 500.
  proxy_.FailGet(NewError("no answer"));
  a = Send({"GET", "/status", {}, ""});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "");
  EXPECT_THAT(log_->Text(), HasSubstr("error reading target Broker: no answer"));
}

TEST_F(ConfigServerTest, ConfirmationPageEscapesTheAddressForEachPlace) {
  // A host name cannot hold markup, so send one through the JSON-unsafe but URL-legal characters.
  Answer a = Send({"POST", "/confirm_registration", {kForm, "Origin: https://kvr.example"},
                   "kvr=kvr.example%2F%3Cscript%3E%22%27"});
  // The Origin is a foreign site, and the kAny route still shows the page.
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(a.Header("X-Frame-Options"), "DENY");
  EXPECT_THAT(a.body, HasSubstr("<h1>Configure OstraLink with https://kvr.example?</h1>"));
  EXPECT_THAT(a.body, HasSubstr("var kvr = \"https:\\/\\/kvr.example\";"));

  // Markup in the submitted text must not appear unescaped anywhere in the page.
  a = Send({"POST", "/confirm_registration", {kForm}, "kvr=a%3Cb%3E.example"});
  ASSERT_EQ(a.status, 200);
  EXPECT_THAT(a.body, Not(HasSubstr("a<b>.example")));
  EXPECT_THAT(a.body, HasSubstr("id=\"submitRegistrationButton\""));
  // Showing the page changes nothing in the proxy; only a later "/register" does.
  EXPECT_FALSE(proxy_.Snapshot().set) << "showing the page changes nothing";
}

TEST_F(ConfigServerTest, TemplateFailuresAnswer500WithoutAPage) {
  // A loader error stops the request before any page is rendered.
  server_->SetTemplateLoader([]() -> Result<html::TemplateSet> { return NewError("bad page"); });
  Answer a = Send({"POST", "/confirm_registration", {kForm}, "kvr=kvr.example"});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "");
  EXPECT_THAT(log_->Text(), HasSubstr("error parsing template bad page"));

  server_->SetTemplateLoader([]() -> Result<html::TemplateSet> {
    html::TemplateSet set;
    // This set parses, but executing it needs a field absent from the data, so the failure comes
    // in Execute and nothing partial is sent.
    if (Error err = set.Parse("t", "{{define \"base\"}}<p>start {{.Missing}}</p>{{end}}")) return err;
    return set;
  });
  a = Send({"POST", "/confirm_registration", {kForm}, "kvr=kvr.example"});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "");
  EXPECT_THAT(log_->Text(), HasSubstr("error rendering template"));
}

TEST_F(ConfigServerTest, HostAndOriginChecks) {
  struct Case {
    std::string name;
    Req req;
    int status;
  };
  // Cases run in order on one shared server and proxy.
  const std::string port = std::to_string(port_);
  // The first five cases turn off the default Host to send their own or none. "relay page clears"
  // passes only because "own page registers" has just registered kvr.example.
  const Case cases[] = {
      {"rebound name", {"POST", "/register", {"Host: attacker.example:" + port, kJSON}, R"({"kvr":"evil"})", false},
       403},
      {"rebound name reading", {"GET", "/status", {"Host: attacker.example:" + port}, "", false}, 403},
      {"other port", {"GET", "/status", {"Host: 127.0.0.1:1"}, "", false}, 403},
      {"no host", {"GET", "/status", {}, "", false}, 400},  // refused by the HTTP/1.1 reader itself
      {"localhost", {"GET", "/status", {"Host: localhost:" + port}, "", false}, 200},
      {"other site registers", {"POST", "/register", {kJSON, "Origin: https://evil.example"}, R"({"kvr":"e"})"}, 403},
      {"opaque origin registers", {"POST", "/register", {kJSON, "Origin: null"}, R"({"kvr":"e"})"}, 403},
      {"other site clears", {"POST", "/clear", {"Origin: https://evil.example"}, ""}, 403},
      {"other site saves a key", {"POST", "/save-private-key", {kForm, "Origin: https://evil.example"}, "a=b"}, 403},
      {"other site asks for confirmation", {"POST", "/confirm_registration", {kForm, "Origin: https://kvr.example"},
                                            "kvr=kvr.example"}, 200},
      {"own page registers", {"POST", "/register", {kJSON, "Origin: " + Self()}, R"({"kvr":"kvr.example"})"}, 200},
      {"relay page clears", {"POST", "/clear", {"Origin: https://kvr.example"}, ""}, 200},
  };
  // Every refused case is checked to leave the registration as it was.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = proxy_.Snapshot();
    Answer a = Send(c.req);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 403) {
      EXPECT_THAT(a.body, HasSubstr("forbidden: "));
    }
    // Any answer other than 200 must leave the proxy's URL and set flag unchanged.
    if (c.status != 200) {
      auto after = proxy_.Snapshot();
      EXPECT_EQ(after.broker_url, before.broker_url);
      EXPECT_EQ(after.set, before.set);
    }
  }
}

// A valid broker key entry at the real clock's time, with its form body.
std::string keyForm(const std::string& akey) {
  // A fresh 2048-bit RSA key is made with the system's openssl binary, so this test needs it
  // installed.
  const std::string pem = ostra::testing::RunProcess({"/usr/bin/openssl", "genpkey", "-quiet", "-algorithm", "RSA",
                                                      "-pkeyopt", "rsa_keygen_bits:2048"}).out;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const int64_t day = 86400;
  // The claims set iat to now, nbf to 29 days ahead and exp to 32 days ahead, all as Unix seconds
  // from the real clock. This matches the server's default clock.
  const std::string claims = R"({"aud":")" + akey + R"(","exp":)" + std::to_string(now + 32 * day) +
                             R"(,"nbf":)" + std::to_string(now + 29 * day) + R"(,"iat":)" + std::to_string(now) + "}";
  // The token is three base64url parts joined by dots; the last part is just the text "sig".
  const std::string token = brokerapiclient::Base64URLEncode(R"({"alg":"RS256"})") + "." +
                            brokerapiclient::Base64URLEncode(claims) + "." + brokerapiclient::Base64URLEncode("sig");
  // Everything except letters, digits, '-', '.' and '_' is percent-encoded: a newline in the key
  // becomes "%0A" and '+' becomes "%2B". The 4-byte buffer holds three characters plus the
  // terminator.
  auto esc = [](const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (isalnum(c) || c == '-' || c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else {
        char b[4];
        snprintf(b, sizeof b, "%%%02X", c);
        out += b;
      }
    }
    return out;
  };
  // akey is inserted without encoding, so callers pass plain letters and digits. The key's own exp
  // is 90 days ahead.
  return "akey=" + akey + "&privateKey=" + esc(pem) + "&kid=0123abcd-0123-4567-89ab-ABCDEF012345&exp=" +
         std::to_string(now + 90 * day) + "&refreshToken=" + esc(token);
}

TEST_F(ConfigServerTest, BrokerKeyHandOver) {
  // One generated entry serves the refused request, the accepted one and the failing save.
  const std::string form = keyForm("OA1234567890ABCDEFGH");
  // A page of the registered relay hands the key over; other sites cannot.
  ASSERT_FALSE(proxy_.SetTargetBroker("localBroker", "https://kvr.example"));
  // The relay registered just above is kvr.example, so another site's Origin is refused before the
  // form is read.
  EXPECT_EQ(Send({"POST", "/save-private-key", {kForm, "Origin: https://evil.example"}, form}).status, 403);
  Answer a = Send({"POST", "/save-private-key", {kForm, "Origin: https://kvr.example"}, form});
  EXPECT_EQ(a.status, 200) << log_->Text();
  auto s = proxy_.Snapshot();
  ASSERT_EQ(s.keys.size(), 1u);
  EXPECT_EQ(s.keys[0].Akey, "OA1234567890ABCDEFGH");
  EXPECT_THAT(s.keys[0].PrivateKey, HasSubstr("BEGIN PRIVATE KEY"));

  // An entry that fails the checks: 400, empty, logged, not handed over.
  a = Send({"POST", "/save-private-key", {kForm}, keyForm("XX1234567890ABCDEFGH")});
  // The request sends no Origin, so it passes the route check and is refused by validation of the
  // akey instead.
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "");
  EXPECT_THAT(log_->Text(), HasSubstr("encountered validation errors: [invalid akey"));
  EXPECT_EQ(proxy_.Snapshot().keys.size(), 1u);

  // The entry is valid, so the 500 comes only from the proxy refusing it.
  proxy_.FailSend(NewError("disk full"));
  a = Send({"POST", "/save-private-key", {kForm}, form});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "");
  EXPECT_THAT(log_->Text(), HasSubstr("error saving private key: disk full"));
}

TEST(ConfigServer, ListensOnTheFirstFreePortOfTheRange) {
  // Three consecutive free ports; the first two are taken by other sockets.
  for (int attempt = 0; attempt < 20; ++attempt) {
    // A free port is found and the next two ports are tried. Nothing guarantees they are free, so
    // a failed attempt closes its sockets and tries again, up to 20 times.
    const auto base = static_cast<uint16_t>(ostra::testing::FreeLoopbackPort());
    // Ports above 65000 are skipped, so base + 2 can never wrap past 65535.
    if (base > 65000) continue;
    std::vector<int> taken;
    bool ok = true;
    // The two lower ports are bound and listened on by plain sockets, so Start must fail on both
    // and move on to the third.
    for (uint16_t p = base; p < base + 2 && ok; ++p) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(p);
      ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
      taken.push_back(fd);
    }
    MemoryReadWriter proxy;
    auto server = HTTPConfigServer::NewHTTP(&proxy, nullptr);
    server->SetPortRange(base, static_cast<uint16_t>(base + 2));
    // Success requires both occupying sockets to be bound and Start to succeed; otherwise the
    // attempt is discarded.
    if (ok && !server->Start()) {
      EXPECT_EQ(server->Port(), base + 2);
      EXPECT_EQ(sendRaw(server->Port(), Req{"GET", "/status", {}, ""}.Bytes(server->Port())).status, 200);
      for (int fd : taken) ::close(fd);
      return;
    }
    for (int fd : taken) ::close(fd);
  }
  // Reached only if all 20 attempts failed to get three usable consecutive ports.
  FAIL() << "found no three free consecutive ports";
}

TEST(ConfigServer, NoFreePortIsAnErrorForTheCaller) {
  // The listener keeps its port busy for the whole test, so the one-port range cannot be bound.
  auto l = ostra::testing::ListenLoopback();
  ASSERT_GE(l.fd, 0);
  auto log = std::make_shared<LogCapture>();
  MemoryReadWriter proxy;
  auto server = HTTPConfigServer::NewHTTP(&proxy, std::make_shared<logutil::Logger>(log, "", 0));
  server->SetPortRange(static_cast<uint16_t>(l.port), static_cast<uint16_t>(l.port));
  Error err = server->Start();
  EXPECT_TRUE(err);
  // The error returned is the bind error of the last port tried, and the log holds exactly one
  // line with it.
  EXPECT_THAT(err.Text(), HasSubstr("address already in use"));
  EXPECT_EQ(log->Text(), "Error listening: " + err.Text() + "\n");
  // Stop after a failed Start has no thread to join and still returns no error.
  EXPECT_FALSE(server->Stop());
  ::close(l.fd);
}

TEST_F(ConfigServerTest, StalledClientsDoNotHoldTheStop) {
  // One client sent half a request, another is idle after a full exchange.
  int half = connectTo(port_);
  ASSERT_GE(half, 0);
  // Content-Length promises 100 bytes but only one follows, so this connection stays mid-request.
  // Its Host header has no port, which matters only if the request ever completed.
  const std::string part = "POST /register HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{";
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test process.
  ASSERT_GT(::send(half, part.data(), part.size(), MSG_NOSIGNAL), 0);
  int idle = connectTo(port_);
  const std::string full = "GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
  ASSERT_GT(::send(idle, full.data(), full.size(), MSG_NOSIGNAL), 0);
  char buf[512];
  ASSERT_GT(::recv(idle, buf, sizeof buf, 0), 0);
  // Stop must return without waiting the full kRequestTimeout of the half-sent request.
  EXPECT_FALSE(server_->Stop());
  // A result of 0 or less shows the server closed the half-sent connection rather than leaving it
  // open.
  EXPECT_LE(::recv(half, buf, sizeof buf, 0), 0);
  EXPECT_FALSE(proxy_.Snapshot().set);
  ::close(half);
  ::close(idle);
  // After Stop nothing listens on the port, so connecting fails.
  EXPECT_LT(connectTo(port_), 0) << "nothing listens after Stop";
}

TEST(ConfigServer, SilentClientsAreDisconnected) {
  MemoryReadWriter proxy;
  auto server = HTTPConfigServer::NewHTTP(&proxy, nullptr);
  const auto port = static_cast<uint16_t>(ostra::testing::FreeLoopbackPort());
  server->SetPortRange(port, port);
  // A 200 ms timeout lets a silent client be seen being dropped within the test.
  server->SetRequestTimeout(std::chrono::milliseconds(200));
  ASSERT_FALSE(server->Start());
  // Half a request, then silence: the server closes the connection by itself, answering nothing.
  int fd = connectTo(port);
  ASSERT_GE(fd, 0);
  const std::string part = "POST /register HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{";
  ASSERT_GT(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), 0);
  char buf[64];
  // A return of 0 means the server closed the connection without sending any answer.
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0);
  ::close(fd);
  EXPECT_FALSE(proxy.Snapshot().set);
  // The server goes on serving others.
  EXPECT_EQ(sendRaw(port, Req{"GET", "/status", {}, ""}.Bytes(port)).status, 200);
}

TEST_F(ConfigServerTest, OtherUsersAreRefused) {
  // Switching to another uid needs root; without it the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // A child that drops to another uid sends a registration and reports the status it got.
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    // The group is dropped before the user, since after setuid the process could no longer change
    // its gid. Exit code 2 makes the parent's exit-status check fail.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    // The child's request would register a target; the expected 403 comes from the peer check at
    // accept.
    Answer a = sendRaw(port_, Req{"POST", "/register", {kJSON}, R"({"kvr":"evil.example"})"}.Bytes(port_));
    const std::string report = std::to_string(a.status) + " " + a.body;
    (void)!::write(pipefd[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string report;
  char buf[256];
  // The parent has closed its copy of the write end, so read returns 0 once the child exits.
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Exit code 0 proves the child dropped its ids and wrote its report.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(report, "403 forbidden: connection from another user\n");
  EXPECT_FALSE(proxy_.Snapshot().set);
  // The same request from this user goes through.
  EXPECT_EQ(Send({"POST", "/register", {kJSON}, R"({"kvr":"kvr.example"})"}).status, 200);
}

}  // namespace
}  // namespace ostra::configlistener

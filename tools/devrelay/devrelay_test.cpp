// Tests of the development relay through real TLS and sockets, with the
// tests' own WebSocket client: the tunnel protocol (acknowledgements,
// half-closes, resumption, control frames, bad client input), the fault
// switches, the login pages, session requests, and the standalone program.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "internal/logutil/logger.h"
#include "tools/devrelay/relay.h"
#include "tools/devrelay/session.h"
#include "tools/devrelay/targets.h"
#include "tools/devrelay/testclient.h"

namespace ostra::devrelay {
namespace {

using testclient::HTTPResponse;
using testclient::TunnelReader;
using testclient::WSClient;

std::string ConnectTarget(const std::string& sid, uint64_t ack, uint64_t pos) {
  return "/connect?ack=" + std::to_string(ack) + "&plt=linux-amd64&pos=" + std::to_string(pos) + "&sid=" + sid +
         "&ver=2.0.9";
}

// RelayTest runs a relay (fixed target: an echo/sink/source server) in-process.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override { Begin(Options{}); }

  void Begin(Options o) {
    auto target = testing::TargetServer::Start();
    ASSERT_TRUE(target.ok()) << target.error().Text();
    target_ = std::move(*target);
    if (o.fixed_target.empty() && o.allow.empty()) o.fixed_target = target_->Address();
    auto logger = std::getenv("DEVRELAY_TEST_LOG")
                      ? std::make_shared<logutil::Logger>(logutil::StderrWriter(), "", logutil::Logger::kMainFlags)
                      : logutil::DiscardLogger();
    auto relay = Relay::Start(o, logger);
    ASSERT_TRUE(relay.ok()) << relay.error().Text();
    relay_ = std::move(*relay);
  }

  std::unique_ptr<WSClient> Dial(const std::string& sid, uint64_t ack = 0, uint64_t pos = 0,
                                 const testclient::Headers& headers = {}) {
    auto ws = WSClient::Connect(relay_->Port(), relay_->CACertPEM(), ConnectTarget(sid, ack, pos), headers);
    EXPECT_TRUE(ws.ok()) << ws.error().Text();
    return ws.ok() ? std::move(*ws) : nullptr;
  }

  int DialStatus(const std::string& sid, uint64_t ack, uint64_t pos, const testclient::Headers& headers = {}) {
    HTTPResponse refused;
    auto ws = WSClient::Connect(relay_->Port(), relay_->CACertPEM(), ConnectTarget(sid, ack, pos), headers, &refused);
    return ws.ok() ? 101 : refused.status;
  }

  // CloseCode reads frames until a close frame and returns its code (or -1).
  static int CloseCode(WSClient& ws) {
    for (int i = 0; i < 1000; i++) {
      auto f = ws.ReadFrame();
      if (!f) return -1;
      if (f->opcode == 8) {
        return f->payload.size() >= 2 ? (static_cast<uint8_t>(f->payload[0]) << 8) | static_cast<uint8_t>(f->payload[1])
                                      : 1005;
      }
    }
    return -1;
  }

  std::unique_ptr<testing::TargetServer> target_;
  std::unique_ptr<Relay> relay_;
};

TEST_F(RelayTest, EchoesDataAndAcknowledgesItAsATotalCount) {
  auto ws = Dial("s1");
  ASSERT_TRUE(ws);
  ASSERT_FALSE(ws->SendData(0, "Ehello"));
  TunnelReader r;
  ASSERT_FALSE(r.ReadUntil(*ws, [&] { return r.data == "hello" && r.last_ack == 6; }));
  ASSERT_FALSE(ws->SendData(5, " world"));
  ASSERT_FALSE(r.ReadUntil(*ws, [&] { return r.data == "hello world" && r.last_ack == 12; }));
}

// A download larger than what the relay keeps unacknowledged goes on only
// as the client acknowledges it, and arrives whole and in order (data
// messages are written from that buffer by reference, not copied).
TEST_F(RelayTest, DownloadBeyondTheUnacknowledgedLimitArrivesWholeAsTheClientAcknowledges) {
  constexpr uint64_t kBytes = SessionLimits::kOutLimit + (4u << 20) + 12345;
  auto ws = Dial("big");
  ASSERT_TRUE(ws);
  std::string request = "D";
  for (uint64_t v : {kBytes, uint64_t{7}}) {
    for (int i = 7; i >= 0; --i) request += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  ASSERT_FALSE(ws->SendData(0, request));
  TunnelReader r;
  uint64_t acked = 0;
  while (r.data.size() < kBytes) {
    ASSERT_FALSE(r.ReadOne(*ws)) << "after " << r.data.size() << " bytes";
    if (r.data.size() - acked >= (1u << 20)) {
      acked = r.data.size();
      ASSERT_FALSE(ws->SendData(static_cast<uint32_t>(acked & 0xFFFFFF), ""));
    }
  }
  ASSERT_EQ(r.data.size(), kBytes);
  std::string want(kBytes, '\0');
  testing::RandomStream(7).Fill(reinterpret_cast<uint8_t*>(want.data()), want.size());
  EXPECT_TRUE(r.data == want) << "the stream differs from the source's";
  EXPECT_EQ(relay_->Status().protocol_errors, 0u);
}

TEST_F(RelayTest, HalfClosesWithNegativeAcknowledgementsInBothDirections) {
  auto ws = Dial("s2");
  ASSERT_TRUE(ws);
  ASSERT_FALSE(ws->SendData(0, "Eabc"));
  ASSERT_FALSE(ws->SendNegAck());
  // The echo target sees the end, ends its own stream; the relay then ends its half after the data.
  TunnelReader r;
  ASSERT_FALSE(r.ReadUntil(*ws, [&] { return r.negative; }));
  EXPECT_EQ(r.data, "abc");
}

TEST_F(RelayTest, ResumesFromTheClientsAckAndPos) {
  auto ws1 = Dial("s3");
  ASSERT_TRUE(ws1);
  ASSERT_FALSE(ws1->SendData(0, "Eabcdef"));
  TunnelReader r1;
  ASSERT_FALSE(r1.ReadUntil(*ws1, [&] { return r1.data == "abcdef" && r1.last_ack == 7; }));
  ws1->stream().Cut();

  // The client claims it received 2 relay bytes and saw 4 of its bytes acknowledged:
  // the relay resends from its byte 2 and discards the 3 resent client bytes it already has.
  auto ws2 = Dial("s3", 2, 4);
  ASSERT_TRUE(ws2);
  ASSERT_FALSE(ws2->SendData(2, "defgh"));
  TunnelReader r2;
  Error e2 = r2.ReadUntil(*ws2, [&] { return r2.data.size() >= 6; });
  ASSERT_FALSE(e2) << e2.Text() << " data=" << r2.data;
  EXPECT_EQ(r2.data, "cdefgh");
  ASSERT_FALSE(r2.ReadUntil(*ws2, [&] { return r2.last_ack == 9; }));
  EXPECT_EQ(relay_->Status().redials, 1u);
}

TEST_F(RelayTest, RefusesResumePointsItCannotHonour) {
  auto ws = Dial("s4");
  ASSERT_TRUE(ws);
  ASSERT_FALSE(ws->SendData(0, "Eab"));
  TunnelReader r;
  ASSERT_FALSE(r.ReadUntil(*ws, [&] { return r.data == "ab" && r.last_ack == 3; }));
  ws->stream().Cut();
  const struct {
    uint64_t ack, pos;
  } bad[] = {{5, 0}, {0, 9}};  // more relay bytes than were sent; more client bytes than arrived
  for (auto b : bad) EXPECT_EQ(DialStatus("s4", b.ack, b.pos), 400) << b.ack << "/" << b.pos;
  // The session itself is unharmed: a truthful re-dial continues it.
  auto ok = Dial("s4", 2, 3);
  ASSERT_TRUE(ok);
  ASSERT_FALSE(ok->SendData(2, "c"));
  TunnelReader r2;
  ASSERT_FALSE(r2.ReadUntil(*ok, [&] { return r2.data == "c"; }));
}

TEST_F(RelayTest, AnswersPingsAndCloseFrames) {
  auto ws = Dial("s5");
  ASSERT_TRUE(ws);
  ASSERT_FALSE(ws->SendFrame(0x89, "p1", true));
  bool pong = false;
  for (int i = 0; i < 10 && !pong; i++) {
    auto f = ws->ReadFrame();
    ASSERT_TRUE(f.ok());
    if (f->opcode == 10) {
      EXPECT_EQ(f->payload, "p1");
      EXPECT_FALSE(f->masked);
      pong = true;
    }
  }
  EXPECT_TRUE(pong);
  ASSERT_FALSE(ws->SendFrame(0x88, std::string("\x03\xE8", 2)));
  EXPECT_EQ(CloseCode(*ws), 1000);
}

TEST_F(RelayTest, TakesMaskedAndFragmentedMessages) {
  auto ws = Dial("s6");
  ASSERT_TRUE(ws);
  // The 4-byte header itself is split over two frames; the payload over three.
  ASSERT_FALSE(ws->SendFrame(0x02, std::string("\0\0", 2), true));
  ASSERT_FALSE(ws->SendFrame(0x00, std::string("\0\0Exy", 5), false));
  ASSERT_FALSE(ws->SendFrame(0x80, "z", true));
  TunnelReader r;
  ASSERT_FALSE(r.ReadUntil(*ws, [&] { return r.data == "xyz"; }));
}

TEST_F(RelayTest, EndsTheConnectionOnBadClientInput) {
  const struct {
    const char* name;
    uint8_t first;
    std::string payload;
  } cases[] = {
      {"message shorter than its header", 0x82, std::string("\0\0\0", 3)},
      {"acknowledges bytes never sent", 0x82, std::string("\0\0\x10\0", 4)},
      {"continuation without a message", 0x80, "x"},
      {"unknown opcode", 0x83, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto ws = Dial("bad" + std::to_string(n++));
    ASSERT_TRUE(ws);
    ASSERT_FALSE(ws->SendFrame(c.first, c.payload));
    EXPECT_EQ(CloseCode(*ws), 1002) << c.name;
  }
  EXPECT_EQ(relay_->Status().protocol_errors, std::size(cases));
}

TEST_F(RelayTest, DropSwitchCutsAfterNewBytesAndTheSessionResumes) {
  relay_->faults().drop_every = 1000;
  auto ws = Dial("d1");
  ASSERT_TRUE(ws);
  const std::string payload(700, 'q');
  ASSERT_FALSE(ws->SendData(0, "E" + payload));
  TunnelReader r;
  Error cut = r.ReadUntil(*ws, [] { return false; });
  EXPECT_TRUE(cut) << "the connection must end";
  EXPECT_EQ(relay_->Status().drops, 1u);
  relay_->faults().drop_every = 0;
  // Resume from what actually arrived: everything still arrives exactly once.
  auto again = Dial("d1", r.data.size(), r.last_ack);
  ASSERT_TRUE(again);
  ASSERT_FALSE(again->SendData(static_cast<uint32_t>(r.data.size()), ("E" + payload).substr(r.last_ack) + "!"));
  TunnelReader r2;
  ASSERT_FALSE(r2.ReadUntil(*again, [&] { return r.data.size() + r2.data.size() >= payload.size() + 1; }));
  EXPECT_EQ(r.data + r2.data, payload + "!");
}

TEST_F(RelayTest, Redial403SwitchRefusesEveryRedial) {
  relay_->faults().redial_403 = true;
  auto ws = Dial("r1");
  ASSERT_TRUE(ws);
  ws->stream().Cut();
  EXPECT_EQ(DialStatus("r1", 0, 0), 403);
  EXPECT_EQ(relay_->Status().rejected_redials, 1u);
  EXPECT_EQ(DialStatus("r2", 0, 0), 101) << "first dials of other sessions still succeed";
}

TEST_F(RelayTest, ShortMessageSwitchSendsThreeBytesAfterNewData) {
  relay_->faults().short_every = 100;
  auto ws = Dial("m1");
  ASSERT_TRUE(ws);
  ASSERT_FALSE(ws->SendData(0, "E" + std::string(300, 'm')));
  TunnelReader r;
  ASSERT_FALSE(r.ReadUntil(*ws, [&] { return r.short_messages == 1; }));
  EXPECT_GE(r.data.size(), 100u);
  EXPECT_EQ(relay_->Status().short_messages, 1u);
}

TEST_F(RelayTest, AckDelaySwitchHoldsAcknowledgementsBack) {
  relay_->faults().ack_delay_ms = 1500;
  auto ws = Dial("a1");
  ASSERT_TRUE(ws);
  ASSERT_FALSE(ws->SendData(0, "Ehello"));
  TunnelReader r;
  ASSERT_FALSE(r.ReadUntil(*ws, [&] { return r.data == "hello"; }));
  EXPECT_EQ(r.last_ack, 0u) << "the echo came back long before the delay";
  ASSERT_FALSE(r.ReadUntil(*ws, [&] { return r.last_ack == 6; }));
}

TEST_F(RelayTest, StatusEndpointReportsCounters) {
  auto ws = Dial("st");
  ASSERT_TRUE(ws);
  auto resp = testclient::Request(relay_->Port(), relay_->CACertPEM(), "GET", "/_devrelay/status");
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status, 200);
  EXPECT_NE(resp->body.find("\"sessions\":1"), std::string::npos) << resp->body;
  EXPECT_NE(resp->body.find("\"connects\":1"), std::string::npos) << resp->body;
  EXPECT_NE(resp->body.find("\"logins\":0"), std::string::npos) << resp->body;
}

// An idle connection keeps its session however long it stays quiet (the
// session loop sleeps without a time-out then); once the connection is gone,
// the session still ends at the idle limit.
TEST_F(RelayTest, IdleConnectionKeepsItsSessionAndAnAbandonedSessionEndsAtTheIdleLimit) {
  relay_.reset();
  target_.reset();
  Options o;
  o.idle_timeout = std::chrono::seconds(1);
  Begin(o);
  auto ws = Dial("quiet");
  ASSERT_TRUE(ws);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(relay_->Status().sessions, 1u);
  ASSERT_FALSE(ws->SendData(0, "Estill here"));
  TunnelReader r;
  ASSERT_FALSE(r.ReadUntil(*ws, [&] { return r.data == "still here"; }));

  ws->stream().Cut();
  ws.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (relay_->Status().sessions != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(relay_->Status().sessions, 0u);
  EXPECT_EQ(relay_->Status().sessions_created, 1u);
}

TEST_F(RelayTest, KeepsAConnectionOpenForRequestsUntilTheClientAsksToClose) {
  auto s = testclient::TLSStream::Dial(relay_->Port(), relay_->CACertPEM());
  ASSERT_TRUE(s.ok()) << s.error().Text();
  const std::string status = "GET /_devrelay/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // One request after another, then two sent at once: each gets its answer,
  // and the connection stays open.
  ASSERT_FALSE((*s)->WriteAll(status));
  auto first = testclient::ReadResponse(**s, false);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->Header("connection"), "");
  ASSERT_FALSE((*s)->WriteAll(status + "GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto second = testclient::ReadResponse(**s, false);
  auto third = testclient::ReadResponse(**s, false);
  ASSERT_TRUE(second.ok() && third.ok());
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(third->status, 404);
  // "Connection: close" gets its answer, and then the end of the connection.
  ASSERT_FALSE((*s)->WriteAll("GET /_devrelay/status HTTP/1.1\r\nConnection: keep-alive, Close\r\n\r\n"));
  auto last = testclient::ReadResponse(**s, false);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->status, 200);
  EXPECT_EQ(last->Header("connection"), "close");
  char c;
  EXPECT_EQ((*s)->ReadSome(&c, 1), 0);

  // An HTTP/1.0 request is answered once, with the connection closed.
  auto old = testclient::TLSStream::Dial(relay_->Port(), relay_->CACertPEM());
  ASSERT_TRUE(old.ok());
  ASSERT_FALSE((*old)->WriteAll("GET /_devrelay/status HTTP/1.0\r\n\r\n"));
  auto once = testclient::ReadResponse(**old, false);
  ASSERT_TRUE(once.ok());
  EXPECT_EQ(once->Header("connection"), "close");
  EXPECT_EQ((*old)->ReadSome(&c, 1), 0);
}

// LoginTest runs a relay that requires login, with one allowed destination.
class LoginTest : public RelayTest {
 protected:
  void SetUp() override {
    Options o;
    o.cert_fail_ports = {8443};
    // The allowed destinations are carried to the echo/sink target.
    auto target = testing::TargetServer::Start();
    ASSERT_TRUE(target.ok());
    o.allow["db.internal:5432"] = (*target)->Address();
    o.allow["web.internal:8443"] = (*target)->Address();
    o.allow["100.64.7.9:22"] = (*target)->Address();
    o.relay_param = "https://other-relay.example:8443";
    Begin(o);
    target_ = std::move(*target);
  }

  Result<HTTPResponse> Get(const std::string& target, const testclient::Headers& h = {}) {
    return testclient::Request(relay_->Port(), relay_->CACertPEM(), "GET", target, h);
  }

  // Login signs in with the button and returns the cookie value.
  std::string Login() {
    auto resp = testclient::Request(relay_->Port(), relay_->CACertPEM(), "POST", "/cookie",
                                    {{"Content-Type", "application/x-www-form-urlencoded"}},
                                    "path=%2Fcallback&lport=5555&v2=1");
    EXPECT_TRUE(resp.ok());
    std::string loc = resp.ok() ? resp->Header("location") : "";
    size_t eq = loc.find("devrelay_auth=");
    size_t amp = loc.find('&', eq);
    return eq == std::string::npos ? "" : loc.substr(eq + 14, amp - eq - 14);
  }
};

TEST_F(LoginTest, SignInPageThenRedirectToTheLoopbackCallbackWithAFreshCookie) {
  auto page = Get("/cookie?lport=5555&path=%2Fcallback&plt=linux-amd64&v2=1&ver=2.0.9");
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Sign in"), std::string::npos);
  EXPECT_NE(page->body.find("method=\"POST\""), std::string::npos);
  EXPECT_EQ(relay_->Status().logins, 0u);

  auto resp = testclient::Request(relay_->Port(), relay_->CACertPEM(), "POST", "/cookie",
                                  {{"Content-Type", "application/x-www-form-urlencoded"}},
                                  "path=%2Fcallback&lport=5555&v2=1");
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status, 302);
  std::string loc = resp->Header("location");
  EXPECT_TRUE(loc.starts_with("http://127.0.0.1:5555/callback?devrelay_auth=")) << loc;
  EXPECT_TRUE(loc.ends_with("&relay=https%3A%2F%2Fother-relay.example%3A8443")) << loc;
  EXPECT_EQ(relay_->Status().logins, 1u);
  EXPECT_NE(Login(), Login()) << "every login issues a fresh cookie";
}

TEST_F(LoginTest, AutoApproveRedirectsAtOnce) {
  relay_->SetAutoApprove(true);
  auto resp = Get("/_cookie?lport=40000&path=%2Fcallback&v2=1");
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status, 302);
  EXPECT_TRUE(resp->Header("location").starts_with("http://127.0.0.1:40000/callback?devrelay_auth="));
  EXPECT_EQ(relay_->Status().logins, 1u);
}

TEST_F(LoginTest, RefusesCallbackTargetsThatAreNotAPlainLoopbackPath) {
  relay_->SetAutoApprove(true);
  const char* bad[] = {
      "/cookie?lport=5555&path=%2F%2Fevil.example%2F",   // scheme-relative
      "/cookie?lport=5555&path=http%3A%2F%2Fevil",      // absolute URL
      "/cookie?lport=5555&path=%2Fa%0D%0ALocation%3Ax",  // header injection
      "/cookie?lport=0&path=%2Fcallback",
      "/cookie?lport=70000&path=%2Fcallback",
      "/cookie?lport=12ab&path=%2Fcallback",
      "/cookie?path=%2Fcallback",
  };
  for (const char* target : bad) {
    auto resp = Get(target);
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(resp->status, 400) << target;
  }
  EXPECT_EQ(relay_->Status().logins, 0u);
}

TEST_F(LoginTest, ArcCheckRedirectsToPortOneOnlyWithValidCookies) {
  relay_->SetAutoApprove(true);  // must not turn the check into an approval
  const std::string check = "/_cookie?lport=1&path=%2F&plt=linux-amd64&v2=1&ver=2.0.9";
  auto without = Get(check);
  ASSERT_TRUE(without.ok());
  EXPECT_NE(without->status, 302);
  auto forged = Get(check, {{"Cookie", "devrelay_auth=0123"}});
  ASSERT_TRUE(forged.ok());
  EXPECT_NE(forged->status, 302);
  const std::string cookie = Login();
  auto valid = Get(check, {{"Cookie", "other=1; devrelay_auth=" + cookie}});
  ASSERT_TRUE(valid.ok());
  EXPECT_EQ(valid->status, 302);
  EXPECT_EQ(valid->Header("location"), "http://127.0.0.1:1/");
}

TEST_F(LoginTest, SessionRequestChecksCookieUserAgentAndDestination) {
  const std::string cookie = "devrelay_auth=" + Login();
  const std::string ua = "OstraLink/2.0.9 (4c7e19a2 linux-amd64)";
  const struct {
    const char* target;
    std::string cookie, ua;
    int status;
  } cases[] = {
      {"/proxy?host=db.internal&port=5432", "", ua, 302},
      {"/proxy?host=db.internal&port=5432", "devrelay_auth=forged", ua, 302},
      {"/proxy?host=db.internal&port=5432", cookie, "curl/8", 400},
      {"/proxy?host=db.internal&port=5433", cookie, ua, 403},
      {"/proxy?host=elsewhere&port=5432", cookie, ua, 403},
      {"/proxy?host=web.internal&port=8443", cookie, ua, 525},
      {"/proxy?host=db.internal&port=5432&plt=linux-amd64&ver=2.0.9", cookie, ua, 200},
      {"/proxy?port=22&vrip=100.64.7.9", cookie, ua, 200},
  };
  for (const auto& c : cases) {
    testclient::Headers h = {{"User-Agent", c.ua}};
    if (!c.cookie.empty()) h["Cookie"] = c.cookie;
    auto resp = Get(c.target, h);
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(resp->status, c.status) << c.target << " " << c.cookie << " " << c.ua;
    if (c.status == 200) {
      EXPECT_EQ(resp->body.size(), 32u) << "the body is the session id";
    }
  }
  EXPECT_EQ(relay_->Status().sessions, 2u);
}

TEST_F(LoginTest, ConnectNeedsTheCookieAndAKnownSession) {
  const std::string cookie = "devrelay_auth=" + Login();
  auto sid = Get("/proxy?host=db.internal&port=5432", {{"Cookie", cookie}, {"User-Agent", "OstraLink/2.0.9"}});
  ASSERT_TRUE(sid.ok());
  ASSERT_EQ(sid->status, 200);
  EXPECT_EQ(DialStatus(sid->body, 0, 0), 403) << "no cookie";
  EXPECT_EQ(DialStatus("unknown", 0, 0, {{"Cookie", cookie}}), 403);
  auto ws = Dial(sid->body, 0, 0, {{"Cookie", cookie}});
  ASSERT_TRUE(ws);
  ASSERT_FALSE(ws->SendData(0, "Eping"));
  TunnelReader r;
  ASSERT_FALSE(r.ReadUntil(*ws, [&] { return r.data == "ping"; }));
}

TEST(DevRelayOptions, ParsesSwitchesAndRefusesBadOnes) {
  auto o = ParseArgs({"--listen", "127.0.0.1:0", "--auto-approve", "--allow=db:5432=127.0.0.1:7", "--allow", "x:1",
                      "--cert-fail-port", "8443", "--drop-every", "65536", "--redial-403", "--short-every=10",
                      "--ack-delay-ms", "50", "--idle-timeout", "5"});
  ASSERT_TRUE(o.ok()) << o.error().Text();
  EXPECT_TRUE(o->auto_approve);
  EXPECT_EQ(o->allow.at("db:5432"), "127.0.0.1:7");
  EXPECT_EQ(o->allow.at("x:1"), "x:1");
  EXPECT_EQ(o->drop_every, 65536u);
  EXPECT_TRUE(o->redial_403);
  EXPECT_EQ(o->short_every, 10u);
  EXPECT_EQ(o->ack_delay_ms, 50);
  EXPECT_EQ(o->idle_timeout, std::chrono::seconds(5));
  const std::vector<std::vector<std::string>> bad = {
      {"--nope"},           {"--drop-every", "-1"},        {"--drop-every"},  {"--allow", "nohost"},
      {"--allow", "h:0"},   {"--relay-param", "http://x"}, {"--cert", "c"},   {"--auto-approve=yes"},
      {"--listen", "x:99999"},
  };
  for (const auto& args : bad) EXPECT_FALSE(ParseArgs(args).ok()) << args[0];
}

// RelayProgram runs the standalone devrelay program against a fixed target,
// optionally under a hard descriptor limit, and reads its listening port.
struct RelayProgram {
  explicit RelayProgram(std::string target, rlim_t fd_limit = 0) {
    const char* build = std::getenv("OSTRA_BUILD_DIR");
    if (build == nullptr) return;
    exe = std::string(build) + "/tools/devrelay/devrelay";
    if (mkdtemp(dir) == nullptr) return;
    ca_file = std::string(dir) + "/ca.pem";
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      if (fd_limit) {
        // A hard limit the program cannot lift.
        rlimit small{fd_limit, fd_limit};
        if (setrlimit(RLIMIT_NOFILE, &small) != 0) _exit(126);
      }
      execl(exe.c_str(), exe.c_str(), "--quiet", "--ca-out", ca_file.c_str(), "--fixed-target", target.c_str(),
            nullptr);
      _exit(127);
    }
    close(out[1]);
    // At most 20 s for the first line: a program that hangs while starting
    // fails the test instead of holding it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char c;
    while (line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out[0], POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        line += " (no first line within 20 s)";
        break;
      }
      if (read(out[0], &c, 1) != 1) break;
      line.push_back(c);
    }
    close(out[0]);
    if (line.starts_with("devrelay listening on 127.0.0.1:")) port = std::stoi(line.substr(line.rfind(':') + 1));
  }
  ~RelayProgram() {
    if (pid > 0 && status == -1) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    std::remove(ca_file.c_str());
    rmdir(dir);
  }
  std::string CA() const {
    std::ifstream in(ca_file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Stop sends SIGTERM and waits up to 10 s; false if the program did not end.
  bool Stop() {
    kill(pid, SIGTERM);
    for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; i++) usleep(100 * 1000);
    return WIFEXITED(status);
  }
  std::string exe;
  char dir[32] = "/tmp/devrelay-test-XXXXXX";
  std::string ca_file;
  std::string line;  // the first line the program printed
  pid_t pid = -1;
  int port = 0;
  int status = -1;
};

// Out of descriptors, the program refuses queued connections by closing them
// (their clients see the end at once instead of waiting in the listen queue
// while the accept loop spins), and serves again once descriptors are free.
TEST(DevRelayProgram, RefusesConnectionsWhenOutOfDescriptorsAndRecovers) {
#ifdef __SANITIZE_ADDRESS__
  // The address and undefined-behaviour runtimes need a free descriptor to
  // start a thread (they read /proc), so a program run at its very limit
  // aborts there; the plain and thread-sanitizer builds run this test.
  GTEST_SKIP() << "sanitizer runtimes cannot start threads with no descriptor free";
#endif
  ASSERT_NE(std::getenv("OSTRA_BUILD_DIR"), nullptr);
  auto target = testing::TargetServer::Start();
  ASSERT_TRUE(target.ok());
  // A few dozen descriptors in all.
  RelayProgram relay((*target)->Address(), 64);
  ASSERT_NE(relay.port, 0) << relay.line;
  const int port = relay.port;

  // Plain TCP connections that never start TLS: each accepted one holds a
  // descriptor in the relay until its handshake time-out.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::vector<int> held;
  for (int i = 0; i < 100; i++) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << i;
    held.push_back(fd);
  }
  // The relay cannot hold all of them: the ones it refused end (EOF or reset).
  int ended = 0;
  std::vector<bool> done(held.size(), false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (ended < 100 - 64 && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> fds;
    for (int fd : held) fds.push_back({fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 200) <= 0) continue;
    for (size_t i = 0; i < fds.size(); i++) {
      char b;
      if (!done[i] && fds[i].revents && read(fds[i].fd, &b, 1) <= 0) {
        done[i] = true;
        ended++;
      }
    }
  }
  EXPECT_GE(ended, 100 - 64);
  for (int fd : held) close(fd);

  // With the descriptors back, a tunnel works again.
  const std::string ca = relay.CA();
  Result<std::unique_ptr<WSClient>> ws = Errorf("not dialled");
  for (int i = 0; i < 50 && !ws.ok(); i++) {
    ws = WSClient::Connect(port, ca, ConnectTarget("after", 0, 0));
    if (!ws.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(ws.ok()) << ws.error().Text();
  ASSERT_FALSE((*ws)->SendData(0, "Eback"));
  TunnelReader r;
  ASSERT_FALSE(r.ReadUntil(**ws, [&] { return r.data == "back"; }));
  EXPECT_TRUE(relay.Stop()) << "devrelay did not end on SIGTERM";
}

// The standalone program: --help, a bad switch, and a run that serves until SIGTERM.
TEST(DevRelayProgram, RunsStandaloneUntilSigterm) {
  const char* build = std::getenv("OSTRA_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  const std::string exe = std::string(build) + "/tools/devrelay/devrelay";
  EXPECT_EQ(std::system((exe + " --help >/dev/null").c_str()), 0);
  EXPECT_EQ(WEXITSTATUS(std::system((exe + " --bogus 2>/dev/null").c_str())), 2);

  auto target = testing::TargetServer::Start();
  ASSERT_TRUE(target.ok());
  RelayProgram relay((*target)->Address());
  ASSERT_NE(relay.port, 0) << relay.line;
  auto ws = WSClient::Connect(relay.port, relay.CA(), ConnectTarget("p1", 0, 0));
  ASSERT_TRUE(ws.ok()) << ws.error().Text();
  ASSERT_FALSE((*ws)->SendData(0, "Eover the wire"));
  TunnelReader r;
  ASSERT_FALSE(r.ReadUntil(**ws, [&] { return r.data == "over the wire"; }));
  ASSERT_TRUE(relay.Stop()) << "devrelay did not end on SIGTERM";
  EXPECT_EQ(WEXITSTATUS(relay.status), 0);
}

}  // namespace
}  // namespace ostra::devrelay

// Tests of the callback server over real loopback sockets: the answers of
// "/callback" and of other paths, the hand-over to the login code, keep-alive,
// closing, listening failures and the start report.
#include "internal/httpserver/server.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/clock.h"
#include "internal/httpserver/testutil_test.h"

namespace ostra::httpserver {
namespace {

using testing::Exchange;
using testing::LineLog;
using testing::RawConn;
using testing::RawResponse;

// Builds a bodiless HTTP/1.1 GET with a Host header. A request without Host is one of the 400
// cases below, so every well-formed test request needs the header.
std::string Get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// Content-Length is taken from the body, so the server reads exactly the body; e.g. "a=1" gives
// "Content-Length: 3". Passing another `type` shows that only a form-urlencoded body adds fields.
std::string Post(const std::string& target, const std::string& body,
                 const std::string& type = "application/x-www-form-urlencoded") {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Each test gets a started server on a system-chosen loopback port. Its parameter channel has
// capacity 0, so a hand-over blocks until WaitForCallback receives it.
class CallbackServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    params_ = MakeChan<Values>(0);
    server_ = Server::NewServer(params_, "", log_->Logger());
    // Nothing is bound before Start, so the port still reads "-1".
    ASSERT_EQ(server_->GetPort(), "-1");
    // An empty Error means success, hence ASSERT_FALSE.
    ASSERT_FALSE(server_->Start());
    port_ = server_->GetPort();
  }
  // Several tests close the server themselves, so this second Close must be harmless.
  void TearDown() override { server_->Close(); }

  // Deadline returns a context that ends the test's waits.
  Context Deadline() { return Context::WithTimeout(Context::Background(), RealClock(), std::chrono::seconds(10)); }

  // Initialised as a member, before SetUp hands its logger to the server.
  std::shared_ptr<LineLog> log_ = LineLog::Make();
  ChanPtr<Values> params_;
  std::unique_ptr<Server> server_;
  std::string port_;
};

// Port 0 in the default address lets the system choose. Address and CallbackURL then report the
// actual port, not the ":0" that was given.
TEST_F(CallbackServerTest, ListensOnLoopbackWithSystemChosenPort) {
  EXPECT_GT(std::stoi(port_), 0);
  EXPECT_EQ(server_->Address(), "127.0.0.1:" + port_);
  EXPECT_EQ(server_->GetCallbackPath(), "/callback");
  EXPECT_EQ(server_->CallbackURL(), "http://127.0.0.1:" + port_ + "/callback");
  // The listener logs the address as given before binding, and the server logs the actual one once
  // serving.
  EXPECT_TRUE(log_->Has("127.0.0.1:0 starting listener"));
  EXPECT_TRUE(log_->Has("Serving requests on 127.0.0.1:" + port_));
  EXPECT_TRUE(log_->Has("Starting embedded server at 127.0.0.1:0"));
}

// Each refusal is answered in plain text with its own status, and no parameters reach the channel.
// POST bodies that are empty or not form-encoded add no fields, so they count as missing tokens.
TEST_F(CallbackServerTest, RefusedRequestsGetTheirStatusAndBodyAndHandNothingOver) {
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"PUT /callback?a=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405, "Method not allowed"},
      {"DELETE /callback?a=1 HTTP/1.1\r\nHost: x\r\n\r\n", 405, "Method not allowed"},
      {Get("/callback"), 403, "Missing authentication token"},
      {Post("/callback", ""), 403, "Missing authentication token"},
      {Post("/callback", "a=1", "text/plain"), 403, "Missing authentication token"},
      {Get("/callback?a=%zz"), 400, "invalid URL escape \"%zz\""},
      {Get("/callback?a=1&b=%4"), 400, "invalid URL escape \"%4\""},
      {Get("/callback?a=1;b=2"), 400, "invalid semicolon separator in query"},
      {Post("/callback", "token=%g1"), 400, "invalid URL escape \"%g1\""},
      {Post("/callback", "a=1", ";x"), 400, "mime: no media type"},
      {Get("/favicon.ico"), 404, "404 page not found\n"},
      {Get("/callback/"), 404, "404 page not found\n"},
      {Get("/Callback?a=1"), 404, "404 page not found\n"},
      {Get("/?a=1"), 404, "404 page not found\n"},
      {"GET /callback HTTP/1.1\r\n\r\n", 400, "400 Bad Request"},
      {"GET  /callback HTTP/1.1\r\nHost: x\r\n\r\n", 400, "400 Bad Request"},
      {"GET /callback HTTP/2.0\r\nHost: x\r\n\r\n", 505, "505 HTTP Version Not Supported"},
      {"POST /callback HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501, "501 Not Implemented"},
  };
  // Exchange opens a fresh connection per case, so an answer that ends the connection cannot
  // affect the next case.
  for (const Case& c : cases) {
    RawResponse r = Exchange(port_, c.request);
    EXPECT_EQ(r.status, c.status) << c.request;
    EXPECT_EQ(r.body, c.body) << c.request;
    EXPECT_EQ(r.header["content-type"], "text/plain; charset=utf-8") << c.request;
  }
  bool closed = false;
  // With no sender blocked at the rendezvous, TryRecv yields nothing. `closed` staying false shows
  // the server is still running.
  EXPECT_FALSE(params_->TryRecv(&closed).has_value());
  EXPECT_FALSE(closed);
}

TEST_F(CallbackServerTest, ParametersAreHandedOverBeforeTheSuccessPageIsSent) {
  RawConn conn(port_);
  ASSERT_TRUE(conn.Send(Get("/callback?a=1&session=x%20y&a=2&relay=https%3A%2F%2Frelay.test")));
  // The answer waits for the login code to take the parameters.
  EXPECT_FALSE(conn.Readable(200));
  // The 200 ms silence before this shows the handler writes nothing until the login code takes the
  // parameters.
  Result<Values> got = server_->WaitForCallback(Deadline());
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, (Values{{"a", {"1", "2"}}, {"session", {"x y"}}, {"relay", {"https://relay.test"}}}));
  RawResponse r = conn.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(r.header["cache-control"], "no-store");
  EXPECT_NE(r.body.find("<h1>You have successfully authenticated!</h1>"), std::string::npos);
  // WaitFor is needed because the "done" line is logged only after the answer is written, which
  // can trail the client's read.
  EXPECT_TRUE(log_->WaitFor("httpserver done handling request"));
  EXPECT_TRUE(log_->Has("httpserver handling request..."));
}

// Repeated 50 times because the race is between Close and a handler still writing its page right
// after the hand-over.
TEST(CallbackServer, HandedOverLoginGetsItsPageAlthoughTheServerClosesAtOnce) {
  // The login code closes the server as soon as it has the parameters; the
  // browser must still get the whole success page, every time.
  for (int i = 0; i < 50; ++i) {
    auto params = MakeChan<Values>(0);
    auto server = Server::NewServer(params, "", logutil::DiscardLogger());
    ASSERT_FALSE(server->Start());
    RawConn conn(server->GetPort());
    ASSERT_TRUE(conn.Send(Get("/callback?t=" + std::to_string(i))));
    Result<Values> got =
        server->WaitForCallback(Context::WithTimeout(Context::Background(), RealClock(), std::chrono::seconds(10)));
    ASSERT_TRUE(got.ok()) << "login " << i;
    server->Close();
    RawResponse r = conn.Read();
    ASSERT_EQ(r.status, 200) << "login " << i << ": no page";
    ASSERT_NE(r.body.find("<h1>You have successfully authenticated!</h1>"), std::string::npos) << "login " << i;
    // After Close the server also ends this connection, instead of leaving it open for another
    // request.
    EXPECT_TRUE(conn.Ended());
  }
}

// Form fields of the body come before query fields with the same key, e.g. {"body", "query"}. The
// media type is matched case-insensitively and its charset parameter is ignored. The chunked body
// "tok=" + "abc" is reassembled before parsing. "empty=" yields one empty value, which still
// counts as a parameter, so the answer is 200 and not 403.
TEST_F(CallbackServerTest, PostFormFieldsComeBeforeQueryFields) {
  struct Case {
    std::string request;
    Values want;
  };
  const Case cases[] = {
      {Post("/callback", "tok=abc&x=1+2"), {{"tok", {"abc"}}, {"x", {"1 2"}}}},
      {Post("/callback?tok=query", "tok=body"), {{"tok", {"body", "query"}}}},
      {Post("/callback", "tok=abc", "Application/X-WWW-Form-Urlencoded; charset=utf-8"), {{"tok", {"abc"}}}},
      {"POST /callback HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Transfer-Encoding: chunked\r\n\r\n4\r\ntok=\r\n3\r\nabc\r\n0\r\n\r\n",
       {{"tok", {"abc"}}}},
      {Get("/callback?empty="), {{"empty", {""}}}},
  };
  for (const Case& c : cases) {
    RawConn conn(port_);
    ASSERT_TRUE(conn.Send(c.request));
    Result<Values> got = server_->WaitForCallback(Deadline());
    ASSERT_TRUE(got.ok()) << c.request;
    EXPECT_EQ(*got, c.want) << c.request;
    EXPECT_EQ(conn.Read().status, 200) << c.request;
  }
}

// Both GETs go out in one send and the answers come back in order. The bare /callback gets 403
// because it carries no parameters.
TEST_F(CallbackServerTest, KeepAliveConnectionServesSeveralRequestsAndCloseEndsIt) {
  RawConn conn(port_);
  // Two pipelined requests, then a third after the answers.
  ASSERT_TRUE(conn.Send(Get("/favicon.ico") + Get("/callback")));
  EXPECT_EQ(conn.Read().status, 404);
  EXPECT_EQ(conn.Read().status, 403);
  ASSERT_TRUE(conn.Send("PUT /callback HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(conn.Read().status, 405);
  // An idle keep-alive connection is ended by Close.
  server_->Close();
  // Close ends the idle keep-alive connection. The refused connect afterwards shows the listener
  // is gone too.
  EXPECT_TRUE(conn.Ended());
  EXPECT_FALSE(RawConn(port_).connected());
}

// HTTP/1.0 without keep-alive and an explicit "Connection: close" both make the server say "close"
// in its answer and then end the connection.
TEST_F(CallbackServerTest, HTTP10AndConnectionCloseEndTheConnectionAfterTheAnswer) {
  for (const char* request : {"GET /x HTTP/1.0\r\n\r\n", "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"}) {
    RawConn conn(port_);
    ASSERT_TRUE(conn.Send(request));
    RawResponse r = conn.Read();
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.header["connection"], "close");
    EXPECT_TRUE(conn.Ended());
  }
}

// After the first hand-over nobody receives any more, so the second handler stays blocked at the
// rendezvous and writes nothing.
TEST_F(CallbackServerTest, SecondCallbackWaitsAtHandOverAndIsAbandonedOnClose) {
  RawConn first(port_);
  ASSERT_TRUE(first.Send(Get("/callback?t=1")));
  Result<Values> got = server_->WaitForCallback(Deadline());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(first.Read().status, 200);

  RawConn second(port_);
  ASSERT_TRUE(second.Send(Get("/callback?t=2")));
  EXPECT_FALSE(second.Readable(200));
  ASSERT_TRUE(log_->WaitFor("httpserver handling request..."));
  server_->Close();
  // The connection is cut without an answer and nothing more is handed over.
  EXPECT_EQ(second.Read().status, 0);
  // The channel was closed when ListenAndServe ended, so Recv returns nothing rather than the
  // abandoned parameters.
  EXPECT_FALSE(params_->Recv().has_value());
  EXPECT_EQ(server_->WaitForCallback(Deadline()).error(), ErrNoCallback);
}

TEST_F(CallbackServerTest, CancelledWaitLeavesServerRunning) {
  Context ctx = Context::WithCancel(Context::Background());
  // Cancelling may come before or during the wait. Either way the result is ErrCanceled.
  std::thread canceller([&] { ctx.Cancel(); });
  Result<Values> got = server_->WaitForCallback(ctx);
  canceller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), ErrCanceled);
  // A cancelled wait leaves the server serving: a parameterless callback still gets 403.
  EXPECT_EQ(Exchange(port_, Get("/callback")).status, 403);
  server_->Close();
  EXPECT_EQ(server_->WaitForCallback(Deadline()).error(), ErrNoCallback);
  // The task Start created logs ListenAndServe's result, ErrServerClosed, whose text follows the
  // prefix.
  EXPECT_TRUE(log_->WaitFor("Exited embedded server with: http: Server closed"));
  // StartupChan is already closed, so this receives at once and returns the recorded result.
  EXPECT_EQ(server_->WaitForServerPort(), ErrServerClosed);
  EXPECT_EQ(server_->ListenAndServe(), ErrAlreadyClosed);
}

// The loader runs for every request, so swapping it between requests changes the very next answer.
TEST_F(CallbackServerTest, TemplateFailuresAnswer500) {
  // Parsing fails: 500 with an empty body, nothing handed over.
  server_->Handler().SetTemplateLoader([]() -> Result<html::TemplateSet> { return NewError("bad page"); });
  RawResponse r = Exchange(port_, Get("/callback?a=1"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  // A parse failure sends 500 with an empty body before anything is handed over, so no
  // WaitForCallback is needed here.
  EXPECT_TRUE(log_->Has("error parsing template bad page"));

  // Rendering fails half-way: 500 with what was rendered; the parameters are
  // still handed over.
  server_->Handler().SetTemplateLoader([]() -> Result<html::TemplateSet> {
    html::TemplateSet set;
    // Rendering stops at the missing field, after "<p>start " has been written. That partial text
    // becomes the 500 body.
    if (Error err = set.Parse("t", "{{define \"base\"}}<p>start {{.Missing}}</p>{{end}}")) return err;
    return set;
  });
  RawConn conn(port_);
  ASSERT_TRUE(conn.Send(Get("/callback?a=1")));
  // The parameters go over before rendering. Without this receive the handler would stay blocked
  // and Read would time out.
  Result<Values> got = server_->WaitForCallback(Deadline());
  ASSERT_TRUE(got.ok());
  r = conn.Read();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "<p>start ");
  EXPECT_TRUE(log_->Has("error rendering template template: \"base\": no value for field \"Missing\""));
}

TEST(CallbackServer, ListenFailureIsReportedThroughStartAndClosesTheChannels) {
  // `busy` holds the port for the whole test, so the server's bind on the same address fails.
  Result<std::unique_ptr<Listener>> busy = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(busy.ok());
  const std::string address = (*busy)->Addr();
  auto params = MakeChan<Values>(0);
  auto log = LineLog::Make();
  auto server = Server::NewServer(params, address, log->Logger());
  Error err = server->Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "listen tcp " + address + ": bind: address already in use");
  EXPECT_EQ(server->GetPort(), "-1");
  // Recv returns nothing because the failed ListenAndServe closed the channel, so a waiting login
  // code wakes up.
  EXPECT_FALSE(params->Recv().has_value());  // closed: the login code wakes up
  EXPECT_EQ(server->WaitForServerPort(), err);
  EXPECT_EQ(server->ListenAndServe(), ErrAlreadyClosed);
  server->Close();
  EXPECT_TRUE(log->Has("Exited embedded server with: " + err.Text()));

  // An address without a port, a host that cannot resolve (".invalid") and an unclosed bracket
  // each make Start fail, here with a null logger.
  for (const char* bad : {"127.0.0.1", "no-such-host.invalid:80", "[::1:80"}) {
    auto s = Server::NewServer(MakeChan<Values>(0), bad, nullptr);
    EXPECT_TRUE(s->Start()) << bad;
  }
}

TEST(CallbackServer, GivenAddressIsUsedAndListenAndServeReportsStartOnItsChannel) {
  // Find a free port, then give it as the -http address.
  std::string port;
  {
    // The probe is destroyed at the end of the block, freeing the port it found for the server to
    // take.
    Result<std::unique_ptr<Listener>> probe = Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(probe.ok());
    std::string host;
    ASSERT_FALSE(SplitHostPort((*probe)->Addr(), &host, &port));
  }
  auto server = Server::NewServer(MakeChan<Values>(0), "127.0.0.1:" + port, nullptr);
  Error result;
  // The caller's own thread runs ListenAndServe. WaitForServerPort takes its start report and
  // returns no error once listening succeeded.
  std::thread task([&] { result = server->ListenAndServe(); });
  EXPECT_FALSE(server->WaitForServerPort());
  EXPECT_EQ(server->GetPort(), port);
  EXPECT_EQ(Exchange(port, Get("/callback")).status, 403);
  server->Close();
  task.join();
  EXPECT_EQ(result, ErrServerClosed);
}

// Close before any start makes ListenAndServe return ErrServerClosed, not ErrAlreadyClosed. It
// still closes the response channel on the way out.
TEST(CallbackServer, CloseBeforeStartEndsListenAndServeAtOnce) {
  auto server = Server::NewServer(MakeChan<Values>(0), "", nullptr);
  server->Close();
  EXPECT_EQ(server->Start(), ErrServerClosed);
  EXPECT_FALSE(server->ResponseChan()->Recv().has_value());
}

TEST(Listener, ShutdownWakesABlockedAcceptAndFailsEveryLaterOne) {
  Result<std::unique_ptr<Listener>> l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // The 100 ms delay lets Accept block first, so Shutdown has to wake a waiting call.
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (*l)->Shutdown();
  });
  Result<int> blocked = (*l)->Accept();
  waker.join();
  EXPECT_EQ(blocked.error(), ErrListenerClosed);
  EXPECT_EQ((*l)->TryAccept().error(), ErrListenerClosed);
}

TEST(Form, ParseQueryKeepsGoingAfterAnErrorAndReportsTheFirst) {
  Values v;
  // Parsing goes on past bad pairs and only the first error is returned. "b=%zz", "c;d=2" and
  // "g=%" are dropped and the empty pair is skipped. "e" with no "=" gives an empty value, and
  // "=f" gives an empty key.
  Error err = ParseQuery("a=1&b=%zz&c;d=2&&e&=f&g=%", &v);
  EXPECT_EQ(err.Text(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(v, (Values{{"a", {"1"}}, {"e", {""}}, {"", {"f"}}}));
}

}  // namespace
}  // namespace ostra::httpserver

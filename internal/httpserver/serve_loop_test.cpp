// Tests of the event-loop HTTP server and its request reader: requests split
// anywhere read the same, half-sent requests cost no threads, a handler task
// that cannot start fails only its request.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/task.h"
#include "internal/httpserver/request_reader.h"
#include "internal/httpserver/procinfo_test.h"
#include "internal/httpserver/server.h"
#include "internal/httpserver/testutil_test.h"

namespace ostra::httpserver {
namespace {

using testing::RawConn;

// Fed keeps, in order, every step other than kNeedMore, so a run ending in kBroken or kRefuse has
// that step last and no request for it; wanted_continue is true if WantsContinue was true after
// any Advance.
struct Fed {
  std::vector<RequestReader::Step> steps;  // the final step of each request
  std::vector<Request> requests;
  bool wanted_continue = false;
};

// feed gives the reader `bytes` in pieces of `piece` bytes and collects the
// requests, stopping at the first step that ends the connection.
Fed feed(const std::string& bytes, size_t piece) {
  Fed out;
  RequestReader reader;
  std::string buf;
  // The last piece may be short: append copies at most the bytes that remain, so 10 bytes in
  // pieces of 7 give 7 then 3, and at ends at 14.
  for (size_t at = 0; at < bytes.size();) {
    buf.append(bytes, at, piece);
    at += piece;
    // One piece can finish several pipelined requests, so Advance is called again until it asks
    // for more bytes.
    while (true) {
      RequestReader::Step s = reader.Advance(buf);
      out.wanted_continue |= reader.WantsContinue();
      if (s == RequestReader::Step::kNeedMore) break;
      out.steps.push_back(s);
      // A step other than kDone ends the connection, so nothing after it is read.
      if (s != RequestReader::Step::kDone) return out;
      bool close = false;
      out.requests.push_back(reader.Take(buf, &close));
      // The close flag from Take stops feeding here.
      if (close) return out;
    }
  }
  // Running out of bytes with a request half-read leaves it out of steps and requests.
  return out;
}

// Each case is fed whole, one byte at a time and in 7-byte pieces, so boundaries also fall inside
// line ends, chunk sizes and headers; all three must give the same steps, bodies and continue
// flag.
TEST(RequestReader, RequestsReadTheSameWhateverPiecesTheyArriveIn) {
  using Step = RequestReader::Step;
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<Step> steps;
    std::vector<std::string> bodies;
    bool wants_continue = false;
  };
  const std::string host = "Host: x\r\n";
  // In the chunked case "A" is the hex size 10, matching "0123456789", and the ";ext=1" extension
  // and "T: 1" trailer add nothing to the body.
  const Case cases[] = {
      {"two pipelined", "GET /a HTTP/1.1\r\n" + host + "\r\nPOST /b HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\nabc",
       {Step::kDone, Step::kDone}, {"", "abc"}},
      {"chunked with trailer",
       "POST /c HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nA;ext=1\r\n0123456789\r\n0\r\nT: 1\r\n\r\n",
       {Step::kDone}, {"abc0123456789"}},
      {"expect continue", "POST /d HTTP/1.1\r\n" + host + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\nhi",
       {Step::kDone}, {"hi"}, true},
      {"chunk without its line end", "POST /e HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n",
       {Step::kBroken}, {}},
      {"conflicting lengths", "POST /f HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       {Step::kRefuse}, {}},
      {"unknown transfer coding", "POST /g HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n", {Step::kRefuse}, {}},
  };
  for (const Case& c : cases) {
    for (size_t piece : {c.bytes.size(), size_t{1}, size_t{7}}) {
      Fed got = feed(c.bytes, piece);
      EXPECT_EQ(got.steps, c.steps) << c.name << " in pieces of " << piece;
      ASSERT_EQ(got.requests.size(), c.bodies.size()) << c.name << " in pieces of " << piece;
      for (size_t i = 0; i < c.bodies.size(); ++i) EXPECT_EQ(got.requests[i].body, c.bodies[i]) << c.name;
      EXPECT_EQ(got.wanted_continue, c.wants_continue) << c.name;
    }
  }
  // The refusals carry their status; a head beyond the limit is 431.
  RequestReader reader;
  std::string buf = "POST /g HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n";
  ASSERT_EQ(reader.Advance(buf), Step::kRefuse);
  EXPECT_EQ(reader.Status(), 501);
  RequestReader big;
  // The head never reaches its blank line and is longer than kMaxHeaderBytes, so the reader
  // refuses before the head is complete.
  std::string huge = "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeaderBytes, 'a');
  ASSERT_EQ(big.Advance(huge), Step::kRefuse);
  EXPECT_EQ(big.Status(), 431);
  // A chunk larger than a body may be is handed on without the body, and the connection ends.
  RequestReader large;
  // The hex size FFFFFFFFFFFF is far beyond any body limit, yet Advance reports kDone, not
  // kRefuse.
  std::string chunked = "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFF\r\n";
  ASSERT_EQ(large.Advance(chunked), Step::kDone);
  bool close = false;
  EXPECT_TRUE(large.Take(chunked, &close).body_too_large);
  EXPECT_TRUE(close);
}

TEST(CallbackServer, HalfSentRequestsCostNoThreadsAndTheLoginStillGoesThrough) {
  testing::RaiseSocketLimit();
  auto params = MakeChan<Values>(0);
  auto server = Server::NewServer(params, "", logutil::DiscardLogger());
  ASSERT_FALSE(server->Start());
  const std::string port = server->GetPort();
  ASSERT_EQ(testing::Exchange(port, "GET /x HTTP/1.1\r\nHost: x\r\n\r\n").status, 404);  // warm up
  const size_t baseline = testing::ThreadCount();
  // A zero baseline would mean the threads were not counted, and the bound below would test
  // nothing.
  ASSERT_GT(baseline, 0u);

  std::vector<std::unique_ptr<RawConn>> stalled;
  for (int i = 0; i < 400; ++i) {
    stalled.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(stalled.back()->connected());
    // Content-Length says 10 but only one body byte is sent, so each of the 400 requests stays
    // unfinished.
    ASSERT_TRUE(stalled.back()->Send("POST /callback HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\na"));
  }
  RawConn login(port);
  ASSERT_TRUE(login.Send("GET /callback?t=1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto got = server->WaitForCallback(Context::WithTimeout(Context::Background(), RealClock(), std::chrono::seconds(10)));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(login.Read().status, 200);
  // The bound is the handler pool plus four, whatever the number of stalled connections.
  EXPECT_LE(testing::ThreadCount(), baseline + kDefaultMaxHandlers + 4) << "threads grew with the stalled connections";
  server->Close();
  // Close must end the stalled connections too, not only the finished ones.
  for (auto& c : stalled) EXPECT_TRUE(c->Ended());
}

TEST(HTTPServer, AHandlerTaskThatCannotStartFailsOnlyItsRequest) {
  HTTPServer http([](const Request&, Response& res) { res.body = "ok"; }, nullptr);
  std::atomic<int> starts{0};
  // Only the first start fails; later ones run on Go.
  http.SetTaskStarter([&](std::function<void()> fn) -> Error {
    if (starts.fetch_add(1) == 0) return NewError("thread limit reached");
    return Go(std::move(fn));
  });
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  const std::string port = std::to_string((*l)->Port());
  Error served;
  std::thread serve([&] { served = http.Serve(l->get()); });
  // Two requests on one connection: the first fails and ends the connection.
  RawConn first(port);
  // Both requests arrive together, so the second is already read when the first fails; it gets no
  // answer, because the 503 closes the connection.
  ASSERT_TRUE(first.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  testing::RawResponse r = first.Read();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.header["connection"], "close");
  EXPECT_TRUE(first.Ended());
  // The server goes on.
  r = testing::Exchange(port, "GET /c HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  http.Close();
  serve.join();
  // Serve returns ErrServerClosed after Close, not the error of the failed start.
  EXPECT_EQ(served, ErrServerClosed);
}

}  // namespace
}  // namespace ostra::httpserver

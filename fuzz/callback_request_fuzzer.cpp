// Fuzzes the browser callback server's request handling. With the first byte
// even, the rest goes as raw bytes to a callback server on 127.0.0.1 (request
// parsing, bodies, pipelining, routing, the handler), the sending direction is
// then closed and the server must answer and close within a bounded time.
// With it odd, the rest is a request's method, target, Content-Type and body
// separated by NUL bytes, handed straight to the query and form parsers and
// to the callback handler.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "fuzz/fuzz_support.h"
#include "internal/base/chan.h"
#include "internal/httpserver/form.h"
#include "internal/httpserver/http1.h"
#include "internal/httpserver/server.h"
#include "internal/logutil/logger.h"

using namespace ostra;
using namespace std::chrono_literals;

namespace {

// CallbackServer starts the server once and takes every handed-over callback.
struct CallbackServer {
  CallbackServer() {
    auto params = MakeChan<httpserver::Values>(0);
    server = httpserver::Server::NewServer(params, "127.0.0.1:0", logutil::DiscardLogger());
    fuzz::Check(!server->Start(), "start the callback server");
    std::thread([params] {
      while (params->Recv()) {
      }
    }).detach();
    const std::string addr = server->Address();
    port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  }
  std::unique_ptr<httpserver::Server> server;
  uint16_t port = 0;
};

void Direct(const std::string& text) {
  std::vector<std::string> f = fuzz::Split(text, '\0');
  f.resize(4);
  httpserver::Request req;
  req.method = f[0];
  req.target = f[1];
  req.proto = "HTTP/1.1";
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.raw_query = req.target.substr(q + 1);
  if (!f[2].empty()) req.header.emplace_back("Content-Type", f[2]);
  req.body = f[3];

  httpserver::Values query;
  Error query_err = httpserver::ParseQuery(req.raw_query, &query);
  for (const auto& [name, values] : query) {
    fuzz::Check(name.find('&') == std::string::npos || req.raw_query.find('%') != std::string::npos,
                "a parameter name holds an unescaped separator");
  }
  (void)query_err;
  (void)httpserver::QueryUnescape(req.raw_query);

  static Chan<Unit>* done = [] {
    auto* c = new Chan<Unit>(0);
    c->Close();  // hand-overs are abandoned at once
    return c;
  }();
  static httpserver::CallbackHandler* handler =
      new httpserver::CallbackHandler(MakeChan<httpserver::Values>(0), logutil::DiscardLogger(), done);
  httpserver::Response res;
  handler->Handle(req, res);
  const int s = res.status;
  fuzz::Check(s == 200 || s == 400 || s == 403 || s == 405 || s == 500, "an unexpected status from the handler");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const uint8_t mode = in.Byte();
  if (mode & 1) {
    Direct(in.Rest());
    return 0;
  }
  static CallbackServer* server = new CallbackServer();  // lives for the whole run
  const std::string answer = fuzz::Exchange(server->port, in.Rest());
  fuzz::Check(answer.empty() || answer.rfind("HTTP/1.1 ", 0) == 0, "an answer that is not an HTTP/1.1 response");
  return 0;
}

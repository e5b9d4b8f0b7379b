// Fuzzes the local configuration server's request handling. With the first
// byte even, the rest goes as raw bytes to a configuration server on
// 127.0.0.1 (HTTP reading, the peer and Host checks, routing, the handlers
// and the body parsers); the sending direction is then closed and the server
// must answer and close within a bounded time. With it odd, the rest is a
// request's method, target, Content-Type, Origin and body separated by NUL
// bytes, routed straight to the handlers; the JSON decoder and the address
// normalisation are also run on the body.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "internal/configlistener/register_command.h"
#include "internal/configlistener/server.h"
#include "internal/configlistener/testing/memory_read_writer.h"
#include "internal/logutil/logger.h"

using namespace ostra;
using namespace std::chrono_literals;

namespace {

struct ConfigServer {
  ConfigServer() {
    server = configlistener::HTTPConfigServer::NewHTTP(&proxy, logutil::DiscardLogger());
    server->SetPortRange(1024, 65535);  // the first free port: no fixed port to fight over
    fuzz::Check(!server->Start(), "start the configuration server");
  }
  configlistener::testing::MemoryReadWriter proxy;
  std::unique_ptr<configlistener::HTTPConfigServer> server;
};

void Direct(ConfigServer* s, const std::string& text) {
  std::vector<std::string> f = fuzz::Split(text, '\0');
  f.resize(5);
  httpserver::Request req;
  req.method = f[0];
  req.target = f[1];
  req.proto = "HTTP/1.1";
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.raw_query = req.target.substr(q + 1);
  req.header.emplace_back("Host", "127.0.0.1:" + std::to_string(s->server->Port()));
  if (!f[2].empty()) req.header.emplace_back("Content-Type", f[2]);
  if (!f[3].empty()) req.header.emplace_back("Origin", f[3]);
  req.body = f[4];
  httpserver::Response res;
  s->server->Route(req, res);
  const int st = res.status;
  fuzz::Check(st == 200 || st == 400 || st == 403 || st == 404 || st == 405 || st == 500,
              "an unexpected status from the handlers");

  (void)configlistener::decodeRegisterJSON(req.body);
  std::string kvr = req.body;
  if (!configlistener::EnsureHttpsOrEmpty(&kvr)) {
    fuzz::Check(kvr.empty() || kvr.rfind("https://", 0) == 0 || kvr.rfind("ab://", 0) == 0,
                "a normalised address with another scheme");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const uint8_t mode = in.Byte();
  static ConfigServer* server = new ConfigServer();  // lives for the whole run
  if (mode & 1) {
    Direct(server, in.Rest());
    return 0;
  }
  const std::string answer = fuzz::Exchange(server->server->Port(), in.Rest());
  fuzz::Check(answer.empty() || answer.rfind("HTTP/1.1 ", 0) == 0, "an answer that is not an HTTP/1.1 response");
  return 0;
}

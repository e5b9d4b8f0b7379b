// A fake device-health agent for tests and demos: HTTPS on 127.0.0.1 at a
// port of the agent's range (or a given port), answering the liveness probe
// "GET /feature?fid=subzero" and error reports "POST /ostralink/error" the
// way the real agent does, and recording every request it receives.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brokerapiclient/testing/https_server.h"
#include "internal/base/error.h"
#include "tools/fakezpx/certs.h"

namespace ostra::fakezpx {

struct Options {
  int port = 0;  // 0: the first free port from min_port to max_port
  int min_port = 53100;
  int max_port = 53105;
  std::string origin;       // the only "Origin" accepted (else 403); empty: any
  int probe_status = 204;   // answer to a good liveness probe
  int post_status = 204;    // answer to a good error report
};

// Received is one request as the agent saw it.
struct Received {
  std::string method;
  std::string target;  // path and query
  std::string origin;
  std::string content_type;
  std::string body;
};

class Agent {
 public:
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Start binds and serves with the given certificates.
  static Result<std::unique_ptr<Agent>> Start(Options options, std::shared_ptr<TestCerts> certs);

  // Port returns the port served.
  int Port() const { return port_; }
  // Requests returns every request received so far, in order.
  std::vector<Received> Requests() const;
  // Reports returns the error codes of the accepted error reports, in order.
  std::vector<long long> Reports() const;
  // WaitForRequests waits up to `millis` until at least n requests arrived.
  bool WaitForRequests(size_t n, int millis) const;
  // SetPostStatus changes the answer to later good error reports.
  void SetPostStatus(int status) { post_status_ = status; }
  // Stop ends serving (also done by the destructor).
  void Stop();

 private:
  Agent() = default;
  // answer records a request and gives the agent's answer to it.
  testing::HTTPAnswer answer(const testing::HTTPRequest& req);
  int port_ = 0;
  std::string origin_;
  int probe_status_ = 204;
  std::atomic<int> post_status_{204};
  std::shared_ptr<TestCerts> certs_;
  std::unique_ptr<testing::LoopbackHTTPSServer> server_;
  mutable std::mutex mu_;  // guards received_, reports_
  mutable std::condition_variable cv_;
  std::vector<Received> received_;
  std::vector<long long> reports_;
};

}  // namespace ostra::fakezpx

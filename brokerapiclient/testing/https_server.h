// Test support: a small HTTPS server on 127.0.0.1 (OpenSSL over a loopback
// socket), one thread and one request per connection, each request answered
// by a handler. The recording server of the client tests and the fake
// device-health agent are built on it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

namespace ostra::testing {

struct HTTPRequest {
  std::string method;
  std::string path;    // percent-decoded, without the query
  std::string target;  // path and raw query as sent
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string body;
  // Header returns the first value of the header `name` (any case); "" when absent.
  std::string Header(const std::string& name) const;
  // Param returns the value of the query parameter `name` as sent; "" when absent.
  std::string Param(const std::string& name) const;
};

struct HTTPAnswer {
  int status = 200;
  std::string content_type;  // none when empty
  std::string body;
};

class LoopbackHTTPSServer {
 public:
  using Handler = std::function<HTTPAnswer(const HTTPRequest&)>;
  // Start serves TLS with cert and key on 127.0.0.1:port (0: a port the
  // system chooses); null when the port cannot be had. The handler runs on
  // the connection's thread, several at once.
  static std::unique_ptr<LoopbackHTTPSServer> Start(X509* cert, EVP_PKEY* key, int port, Handler handler);
  ~LoopbackHTTPSServer();
  LoopbackHTTPSServer(const LoopbackHTTPSServer&) = delete;
  LoopbackHTTPSServer& operator=(const LoopbackHTTPSServer&) = delete;

  int Port() const { return port_; }
  // Stop stops accepting, ends connections still reading and waits for
  // every connection's thread. A handler still running must return by
  // itself (a stalled handler is released by its owner first).
  void Stop();

 private:
  LoopbackHTTPSServer() = default;
  void acceptLoop();
  void serve(int fd);

  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  Handler handler_;
  std::thread acceptor_;
  std::mutex mu_;  // guards ending_, connections_, open_
  bool ending_ = false;
  std::vector<std::thread> connections_;
  std::set<int> open_;
};

}  // namespace ostra::testing

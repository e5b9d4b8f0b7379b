// Test support on Windows: the current user's trusted root store, and a
// bare HTTPS server on 127.0.0.1 that answers every request with
// "204 No Content", so that tests can check which roots a client trusts.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "brokerapiclient/testing/tls_fixture.h"

namespace ostra::testing {

// ScopedUserRoot adds a certificate (PEM) to the current user's ROOT store
// and removes it again at its end. Added() tells whether the store took it.
class ScopedUserRoot {
 public:
  explicit ScopedUserRoot(const std::string& pem);
  ~ScopedUserRoot();
  ScopedUserRoot(const ScopedUserRoot&) = delete;
  ScopedUserRoot& operator=(const ScopedUserRoot&) = delete;
  bool Added() const { return added_; }

 private:
  std::string der_;
  bool added_ = false;
};

// NoContentHTTPSServer serves TLS with ca's server certificate on a port of
// 127.0.0.1 that the system chooses; each request gets "204 No Content".
class NoContentHTTPSServer {
 public:
  explicit NoContentHTTPSServer(const TestCA& ca);
  ~NoContentHTTPSServer();
  NoContentHTTPSServer(const NoContentHTTPSServer&) = delete;
  NoContentHTTPSServer& operator=(const NoContentHTTPSServer&) = delete;
  int Port() const { return port_; }

 private:
  void serve(void* ctx);
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace ostra::testing

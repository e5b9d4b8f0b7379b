// The recording HTTPS server, on the tests' loopback HTTPS server.
#include "brokerapiclient/testing/tls_fixture.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>

#include "brokerapiclient/testing/https_server.h"
#include "tools/devcerts/devcerts.h"

namespace ostra::testing {

// Looks up with an exact, case-sensitive key match, since header names are copied from the request
// unchanged; a name sent more than once yields one of its values, and a name never sent yields "".
std::string RecordingHTTPSServer::Request::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

// Shared by the test thread and the server's handler; the handler holds a raw pointer to it, which
// stays valid because the destructor stops the server before impl_ is freed.
struct RecordingHTTPSServer::Impl {
  std::unique_ptr<LoopbackHTTPSServer> server;
  std::mutex mu;  // guards everything below
  std::condition_variable stall_changed;
  std::vector<Request> requests;
  bool stall = false;
  bool ending = false;  // set by the destructor: releases stalled requests
  int status = 200;
  std::string body = "{\"stat\":\"OK\"}";
};

RecordingHTTPSServer::RecordingHTTPSServer(const TestCA& ca) : impl_(new Impl) {
  auto cert = devcerts::ParseCert(ca.server_cert_pem);
  auto key = devcerts::ParseKey(ca.server_key_pem);
  if (!cert.ok() || !key.ok()) abort();
  Impl* impl = impl_.get();
  // Port 0 lets the system pick the port, which HostPort reads back.
  impl_->server = LoopbackHTTPSServer::Start(cert->get(), key->get(), 0, [impl](const HTTPRequest& req) {
    Request r{req.method, req.path, req.target, {}, req.body};
    for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
    std::unique_lock<std::mutex> lock(impl->mu);
    // The request is recorded before the stall wait, so Requests() already lists a stalled
    // request.
    impl->requests.push_back(std::move(r));
    impl->stall_changed.wait(lock, [impl] { return !impl->stall || impl->ending; });
    // Status and body are read when the answer is built, so a SetResponse made while a request is
    // stalled applies to it once it is released.
    return HTTPAnswer{impl->status, "application/json", impl->body};
  });
  if (!impl_->server) abort();
}

RecordingHTTPSServer::~RecordingHTTPSServer() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Because ending is set under the lock, a handler cannot check the predicate and then miss the
    // wake-up that follows.
    impl_->ending = true;
  }
  impl_->stall_changed.notify_all();
  impl_->server->Stop();
}

std::string RecordingHTTPSServer::HostPort() const { return "127.0.0.1:" + std::to_string(impl_->server->Port()); }

void RecordingHTTPSServer::SetResponse(int status, std::string body) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->status = status;
  impl_->body = std::move(body);
}

void RecordingHTTPSServer::SetStall(bool stall) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stall = stall;
  }
  impl_->stall_changed.notify_all();
}

std::vector<RecordingHTTPSServer::Request> RecordingHTTPSServer::Requests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

}  // namespace ostra::testing

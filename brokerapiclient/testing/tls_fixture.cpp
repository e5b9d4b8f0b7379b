// Throw-away certificates made with OpenSSL, and the recording HTTPS server.
#include "brokerapiclient/testing/tls_fixture.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>

#include "tools/devcerts/devcerts.h"

namespace ostra::testing {
namespace {

void check(bool ok) {
  if (!ok) abort();
}

X509* readCert(const std::string& pem) {
  auto cert = devcerts::ParseCert(pem);
  check(cert.ok());
  return cert->release();
}

EVP_PKEY* readKey(const std::string& pem) {
  auto key = devcerts::ParseKey(pem);
  check(key.ok());
  return key->release();
}

}  // namespace

std::string RecordingHTTPSServer::Request::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

struct RecordingHTTPSServer::Impl {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  std::unique_ptr<httplib::SSLServer> server;
  int port = 0;
  std::thread thread;
  std::mutex mu;  // guards requests, status, body, stall, ending
  std::condition_variable stall_changed;
  std::vector<Request> requests;
  bool stall = false;
  bool ending = false;  // set by the destructor: releases stalled requests
  int status = 200;
  std::string body = "{\"stat\":\"OK\"}";
};

RecordingHTTPSServer::RecordingHTTPSServer(const TestCA& ca) : impl_(new Impl) {
  impl_->cert = readCert(ca.server_cert_pem);
  impl_->key = readKey(ca.server_key_pem);
  impl_->server = std::make_unique<httplib::SSLServer>(impl_->cert, impl_->key);
  check(impl_->server->is_valid());
  Impl* impl = impl_.get();
  auto handler = [impl](const httplib::Request& req, httplib::Response& res) {
    Request r{req.method, req.path, req.target, {}, req.body};
    for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
    std::unique_lock<std::mutex> lock(impl->mu);
    impl->requests.push_back(std::move(r));
    impl->stall_changed.wait(lock, [impl] { return !impl->stall || impl->ending; });
    res.status = impl->status;
    res.set_content(impl->body, "application/json");
  };
  impl_->server->Get(".*", handler);
  impl_->server->Post(".*", handler);
  impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
  check(impl_->port > 0);
  impl_->thread = std::thread([impl] { impl->server->listen_after_bind(); });
}

RecordingHTTPSServer::~RecordingHTTPSServer() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->ending = true;
  }
  impl_->stall_changed.notify_all();
  // stop() is ignored until the accept loop runs; wait for it (bounded).
  for (int i = 0; i < 500 && !impl_->server->is_running(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  impl_->server->stop();
  impl_->thread.join();
  impl_->server.reset();
  X509_free(impl_->cert);
  EVP_PKEY_free(impl_->key);
}

std::string RecordingHTTPSServer::HostPort() const { return "127.0.0.1:" + std::to_string(impl_->port); }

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

// The fake agent's routes, checks and bookkeeping.
#include "tools/fakezpx/fakezpx.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "brokerapiclient/testing/https_server.h"
#include "internal/base/format.h"

namespace ostra::fakezpx {

// The handler captures a raw pointer to the heap-allocated Agent, which stays at one address when
// the unique_ptr is moved out.
Result<std::unique_ptr<Agent>> Agent::Start(Options options, std::shared_ptr<TestCerts> certs) {
  std::unique_ptr<Agent> a(new Agent());
  a->origin_ = options.origin;
  a->probe_status_ = options.probe_status;
  a->post_status_ = options.post_status;
  a->certs_ = std::move(certs);
  Agent* self = a.get();
  auto handler = [self](const testing::HTTPRequest& req) { return self->answer(req); };
  // A nonzero port narrows the range to that single port. For example, 53102 tries only 53102.
  if (options.port != 0) {
    options.min_port = options.max_port = options.port;
  }
  // Ports are tried in ascending order, and the loop stops at the first server that starts. The
  // defaults allow six tries.
  for (int p = options.min_port; p <= options.max_port && !a->server_; ++p) {
    a->server_ = testing::LoopbackHTTPSServer::Start(a->certs_->server_cert.get(), a->certs_->server_key.get(), p,
                                                     handler);
    if (a->server_) a->port_ = p;
  }
  if (!a->server_) {
    return NewError(Sprintf("fakezpx: no free port from %d to %d", options.min_port, options.max_port));
  }
  return a;
}

testing::HTTPAnswer Agent::answer(const testing::HTTPRequest& req) {
  const bool probe = req.method == "GET" && req.path == "/feature";
  const bool report = req.method == "POST" && req.path == "/ostralink/error";
  // Requests to any other route get 404 and do not count toward Requests or WaitForRequests.
  if (!probe && !report) return {404, "", ""};  // no route: not recorded
  {
    // The request is recorded before the origin, type and body checks, so refused requests still
    // appear in Requests but never in Reports. notify_all wakes WaitForRequests.
    std::lock_guard<std::mutex> lock(mu_);
    received_.push_back(Received{req.method, req.target, req.Header("Origin"), req.Header("Content-Type"), req.body});
    cv_.notify_all();
  }
  // An empty configured origin accepts any request, including one with no Origin header.
  const bool origin_ok = origin_.empty() || req.Header("Origin") == origin_;
  if (probe) {
    if (!origin_ok) return {403, "", ""};
    return {req.Param("fid") == "subzero" ? probe_status_ : 404, "", ""};
  }
  if (!origin_ok) return {403, "", ""};
  if (req.Header("Content-Type") != "application/json") return {415, "", ""};
  // The JSON is parsed without exceptions. Malformed text yields a discarded value and gets a 400
  // answer.
  nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
  // The body must be an object whose only key is an integer error_code. For example,
  // {"error_code":5,"x":1} gets a 400 answer.
  if (body.is_discarded() || !body.is_object() || body.size() != 1 || !body.contains("error_code") ||
      !body["error_code"].is_number_integer()) {
    return {400, "", ""};
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    reports_.push_back(body["error_code"].get<long long>());
  }
  // post_status_ is atomic because SetPostStatus writes it without taking mu_.
  return {post_status_.load(), "", ""};
}

Agent::~Agent() { Stop(); }

void Agent::Stop() {
  if (server_) server_->Stop();
}

std::vector<Received> Agent::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  // The caller gets a copy made under the lock, a snapshot that later requests do not change.
  return received_;
}

std::vector<long long> Agent::Reports() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reports_;
}

bool Agent::WaitForRequests(size_t n, int millis) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate is rechecked after every wake-up. The call returns false if fewer than n
  // requests were recorded when the time runs out.
  return cv_.wait_for(lock, std::chrono::milliseconds(millis), [&] { return received_.size() >= n; });
}

}  // namespace ostra::fakezpx

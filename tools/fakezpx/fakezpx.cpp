// The fake agent's routes, checks and bookkeeping.
#include "tools/fakezpx/fakezpx.h"

#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "internal/base/format.h"

namespace ostra::fakezpx {

Result<std::unique_ptr<Agent>> Agent::Start(Options options, std::shared_ptr<TestCerts> certs) {
  std::unique_ptr<Agent> a(new Agent());
  a->origin_ = options.origin;
  a->probe_status_ = options.probe_status;
  a->post_status_ = options.post_status;
  a->certs_ = std::move(certs);
  a->server_ = std::make_unique<httplib::SSLServer>(a->certs_->server_cert.get(), a->certs_->server_key.get());
  if (!a->server_->is_valid()) return NewError("fakezpx: TLS setup failed");
  Agent* self = a.get();

  auto record = [self](const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(self->mu_);
    self->received_.push_back(Received{req.method, req.target, req.get_header_value("Origin"),
                                       req.get_header_value("Content-Type"), req.body});
    self->cv_.notify_all();
  };
  auto origin_ok = [self](const httplib::Request& req) {
    return self->origin_.empty() || req.get_header_value("Origin") == self->origin_;
  };
  a->server_->Get("/feature", [=](const httplib::Request& req, httplib::Response& res) {
    record(req);
    if (!origin_ok(req)) {
      res.status = 403;
    } else {
      res.status = req.get_param_value("fid") == "subzero" ? self->probe_status_ : 404;
    }
  });
  a->server_->Post("/ostralink/error", [=](const httplib::Request& req, httplib::Response& res) {
    record(req);
    if (!origin_ok(req)) {
      res.status = 403;
      return;
    }
    if (req.get_header_value("Content-Type") != "application/json") {
      res.status = 415;
      return;
    }
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || body.size() != 1 || !body.contains("error_code") ||
        !body["error_code"].is_number_integer()) {
      res.status = 400;
      return;
    }
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->reports_.push_back(body["error_code"].get<long long>());
    }
    res.status = self->post_status_.load();
  });

  if (options.port != 0) {
    options.min_port = options.max_port = options.port;
  }
  for (int p = options.min_port; p <= options.max_port && a->port_ == 0; ++p) {
    if (a->server_->bind_to_port("127.0.0.1", p)) a->port_ = p;
  }
  if (a->port_ == 0) {
    return NewError(Sprintf("fakezpx: no free port from %d to %d", options.min_port, options.max_port));
  }
  a->task_ = std::thread([self] { self->server_->listen_after_bind(); });
  return a;
}

Agent::~Agent() { Stop(); }

void Agent::Stop() {
  if (server_) server_->stop();
  if (task_.joinable()) task_.join();
}

std::vector<Received> Agent::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

std::vector<long long> Agent::Reports() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reports_;
}

bool Agent::WaitForRequests(size_t n, int millis) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(millis), [&] { return received_.size() >= n; });
}

}  // namespace ostra::fakezpx

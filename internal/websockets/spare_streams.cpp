// The spare relay connections: a map of open ones and one worker that opens
// the wanted ones and closes those left idle too long.
#include "internal/websockets/spare_streams.h"

#include <sys/resource.h>
#include <unistd.h>

#include <utility>

namespace ostra::websockets {

SpareStreams& SpareStreams::Process() {
  // Never destroyed: tunnels may dial from any thread until the process ends.
  static SpareStreams* set = new SpareStreams();
  return *set;
}

SpareStreams::~SpareStreams() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
  for (auto& [key, spare] : spares_) spare.stream->Close();
}

std::shared_ptr<websocket::Stream> SpareStreams::Take(const std::string& host_port,
                                                      const websocket::TLSConfig& config, bool secure) {
  Key key{host_port, secure, secure && config.insecure_skip_verify, secure ? config.server_name : "",
          secure ? config.root_cas_pem : ""};
  std::shared_ptr<websocket::Stream> taken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return nullptr;
    closeExpiredLocked(std::chrono::steady_clock::now());
    if (auto it = spares_.find(key); it != spares_.end()) {
      taken = std::move(it->second.stream);
      spares_.erase(it);
    }
    bool queued = false;
    for (const Key& k : wanted_) queued = queued || k == key;
    if (!queued) wanted_.push_back(std::move(key));
    if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
  }
  wake_.notify_all();
  return taken;
}

size_t SpareStreams::Held() {
  std::lock_guard<std::mutex> lock(mu_);
  return spares_.size();
}

void SpareStreams::closeExpiredLocked(std::chrono::steady_clock::time_point now) {
  for (auto it = spares_.begin(); it != spares_.end();) {
    if (now - it->second.opened >= max_idle_) {
      it->second.stream->Close();
      it = spares_.erase(it);
    } else {
      ++it;
    }
  }
}

void SpareStreams::work() {
  // Opening spares is background work: at the lowest priority it never takes
  // a core from the connections being set up meanwhile, the very dials that
  // spares are there to speed up.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (wanted_.empty()) {
      // Sleep until a spare is wanted, or until the oldest one expires.
      auto until = std::chrono::steady_clock::time_point::max();
      for (const auto& [key, spare] : spares_) until = std::min(until, spare.opened + max_idle_);
      if (until == std::chrono::steady_clock::time_point::max()) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, until);
      }
      closeExpiredLocked(std::chrono::steady_clock::now());
      continue;
    }
    Key key = wanted_.front();
    wanted_.pop_front();
    if (spares_.count(key)) continue;
    lock.unlock();
    websocket::WaitLimit limit;
    limit.deadline = std::chrono::steady_clock::now() + kSpareDialTimeout;
    Result<std::shared_ptr<websocket::Stream>> stream = websocket::DialTCP(key.host_port, limit);
    if (stream.ok() && key.secure) {
      websocket::TLSConfig config;
      config.insecure_skip_verify = key.insecure;
      config.server_name = key.server_name;
      config.root_cas_pem = key.roots;
      stream = websocket::TLSClient(std::move(stream.value()), config, config.server_name, limit);
    }
    lock.lock();
    // A relay that cannot be reached just gets no spare; the next dial finds out for itself.
    if (!stream.ok()) continue;
    if (stopping_) {
      stream.value()->Close();
      break;
    }
    stream.value()->SetWaitLimit({});
    auto [it, fresh] = spares_.try_emplace(key, Spare{stream.value(), std::chrono::steady_clock::now()});
    if (!fresh) stream.value()->Close();
  }
}

}  // namespace ostra::websockets

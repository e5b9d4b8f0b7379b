// The spare relay connections of one loop: a map of open (or opening) TLS
// streams, each with a timer that closes it when left idle.
#include "internal/websockets/spare_streams.h"

#include <utility>

namespace ostra::websockets {

SpareStreams& SpareStreams::ForLoop(evloop::Loop& loop) {
  // Loops live as long as their threads: the set lives and dies with the thread.
  thread_local std::unique_ptr<SpareStreams> set;
  if (!set) set = std::make_unique<SpareStreams>(loop);
  return *set;
}

std::unique_ptr<websocket::AsyncTLSStream> SpareStreams::Take(const std::string& host_port,
                                                              const websocket::TLSConfig& config) {
  Key key{host_port, config.insecure_skip_verify, config.server_name, config.root_cas_pem};
  std::unique_ptr<websocket::AsyncTLSStream> taken;
  if (auto it = spares_.find(key); it != spares_.end()) {
    if (!it->second.open) return nullptr;  // the next one is on its way
    taken = std::move(it->second.stream);
    spares_.erase(it);
  }
  // The next one is opened a moment later: its TLS handshake runs on this
  // loop, and the tunnel that dials now should get its first turns first.
  Spare& next = spares_[key];
  next.opener = std::make_unique<evloop::Timer>(loop_, [this, key, host_port, config] { Open(key, host_port, config); });
  next.opener->ArmAfter(kSpareOpenDelay);
  return taken;
}

void SpareStreams::Open(const Key& key, const std::string& host_port, const websocket::TLSConfig& config) {
  Spare& spare = spares_[key];
  // Called from the opener's own callback: the timer goes once that has returned.
  loop_.Post([dead = std::shared_ptr<evloop::Timer>(std::move(spare.opener))] {});
  auto deadline = loop_.Now() + std::chrono::duration_cast<evloop::Clock::duration>(kSpareDialTimeout);
  spare.stream = websocket::AsyncTLSStream::Dial(loop_, host_port, config, config.server_name, deadline, [this, key](Error err) {
    auto it = spares_.find(key);
    if (it == spares_.end()) return;
    if (err) {
      // No spare for an unreachable relay; the next dial tries again.
      loop_.Post([dead = std::shared_ptr<websocket::AsyncTLSStream>(std::move(it->second.stream))] {});
      spares_.erase(it);
      return;
    }
    it->second.open = true;
  });
  spare.expiry = std::make_unique<evloop::Timer>(loop_, [this, key] {
    auto it = spares_.find(key);
    if (it == spares_.end()) return;
    it->second.stream->Close();
    spares_.erase(it);  // destroys this timer: allowed from its own callback
  });
  spare.expiry->ArmAfter(max_idle_);
}

size_t SpareStreams::Held() const {
  size_t n = 0;
  for (const auto& [key, spare] : spares_) n += spare.open;
  return n;
}

}  // namespace ostra::websockets

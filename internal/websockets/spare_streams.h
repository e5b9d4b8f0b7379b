// Connections to relays opened ahead of time, so that a tunnel's dial in a
// burst of new connections (a browser or a build opening many through the TCP
// proxy) skips the TCP and TLS handshakes: the dial that takes the spare only
// sends its upgrade request and reads the answer.
//
// At most one spare per relay address and TLS setting (verification on or
// off, trusted roots, server name), so a connection made with one setting
// never serves another. Each dial that asks for a spare, whether it got one
// or not, has the next one opened in the background; a spare nobody takes
// within kSpareMaxIdle is closed and not replaced, so an idle process holds
// no connection of its own. A spare the relay closed meanwhile is caught by
// the dial, which then dials anew (websocket::Dialer::take_spare).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "websocket/stream.h"

namespace ostra::websockets {

inline constexpr auto kSpareMaxIdle = std::chrono::seconds(5);    // a spare not taken by then is closed
inline constexpr auto kSpareDialTimeout = std::chrono::seconds(10);  // bound of opening one

class SpareStreams {
 public:
  // Process returns the process-wide set (its worker lives as long as the process).
  static SpareStreams& Process();

  // Take returns the spare connection for host_port and the setting, or
  // nullptr, and has the next one opened in the background.
  std::shared_ptr<websocket::Stream> Take(const std::string& host_port, const websocket::TLSConfig& config,
                                          bool secure);

  // Held reports how many spares are open now (for tests).
  size_t Held();

  // max_idle: how long a spare may wait to be taken before it is closed.
  explicit SpareStreams(std::chrono::steady_clock::duration max_idle = kSpareMaxIdle) : max_idle_(max_idle) {}
  // The worker ends, and the spares are closed.
  ~SpareStreams();

 private:
  struct Key {
    std::string host_port;
    bool secure;
    bool insecure;
    std::string server_name;
    std::string roots;
    auto operator<=>(const Key&) const = default;
  };
  struct Spare {
    std::shared_ptr<websocket::Stream> stream;
    std::chrono::steady_clock::time_point opened;
  };
  void work();
  void closeExpiredLocked(std::chrono::steady_clock::time_point now);

  const std::chrono::steady_clock::duration max_idle_;
  std::mutex mu_;  // guards everything below
  std::condition_variable wake_;
  std::map<Key, Spare> spares_;
  std::deque<Key> wanted_;  // keys to open a spare for, oldest first
  bool stopping_ = false;
  std::thread worker_;  // started by the first Take
};

}  // namespace ostra::websockets

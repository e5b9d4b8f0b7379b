// Relay connections opened ahead of time, so that a tunnel's dial in a burst
// of new connections (a browser or a build opening many through the TCP
// proxy) skips the TCP and TLS handshakes: the dial that takes the spare only
// sends its upgrade request and reads the answer.
//
// One set per event loop, reached only on that loop's thread (a stream
// belongs to the loop it was opened on). At most one spare per relay address
// and TLS setting (verification on or off, trusted roots, server name), so a
// connection made with one setting never serves another. Each dial that asks
// for a spare, whether it got one or not, has the next one opened on the
// loop a moment later (kSpareOpenDelay), so that the dialling tunnel's first
// steps do not wait behind the spare's TLS handshake; a spare nobody takes within the idle limit is closed and not
// replaced, so an idle process holds no connection of its own. A spare the
// relay closed meanwhile is caught by the dial, which then dials anew
// (websocket::AsyncDialer::take_spare).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "internal/evloop/loop.h"
#include "websocket/async_stream.h"

namespace ostra::websockets {

inline constexpr auto kSpareMaxIdle = std::chrono::seconds(5);       // a spare not taken by then is closed
inline constexpr auto kSpareDialTimeout = std::chrono::seconds(10);  // bound of opening one
inline constexpr auto kSpareOpenDelay = std::chrono::milliseconds(2);  // after a Take, before the next is opened

class SpareStreams {
 public:
  // ForLoop returns the set of the loop whose thread calls it (created on
  // first use, kept for the life of the thread).
  static SpareStreams& ForLoop(evloop::Loop& loop);

  explicit SpareStreams(evloop::Loop& loop, std::chrono::steady_clock::duration max_idle = kSpareMaxIdle)
      : loop_(loop), max_idle_(max_idle) {}
  ~SpareStreams() = default;
  SpareStreams(const SpareStreams&) = delete;
  SpareStreams& operator=(const SpareStreams&) = delete;

  // Take returns the open spare for host_port and the setting, or nullptr,
  // and has the next one opened.
  std::unique_ptr<websocket::AsyncTLSStream> Take(const std::string& host_port, const websocket::TLSConfig& config);

  // Held reports how many spares are open now (for tests).
  size_t Held() const;

 private:
  struct Key {
    std::string host_port;
    bool insecure;
    std::string server_name;
    std::string roots;
    auto operator<=>(const Key&) const = default;
  };
  struct Spare {
    std::unique_ptr<evloop::Timer> opener;  // opens the stream once the delay is over
    std::unique_ptr<websocket::AsyncTLSStream> stream;
    bool open = false;
    std::unique_ptr<evloop::Timer> expiry;  // closes it once left idle too long
  };
  void Open(const Key& key, const std::string& host_port, const websocket::TLSConfig& config);

  evloop::Loop& loop_;
  const std::chrono::steady_clock::duration max_idle_;
  std::map<Key, Spare> spares_;  // open ones and ones being opened
};

}  // namespace ostra::websockets

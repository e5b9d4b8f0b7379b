// One relay session: the TCP connection to its target, the counters of both
// directions, the bytes sent to the client and not yet acknowledged, and the
// WebSocket connection currently carrying it. A session outlives its
// WebSocket connections: a re-dial hands a new one over and the stream
// resumes from the client's "ack" and "pos".
//
// Each session runs one task (the session loop) that owns all of this state
// and does all I/O on the TLS stream and the target socket, so no TLS object
// is ever used from two threads.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/logutil/logger.h"

namespace ostra::devrelay {

// Faults are the fault-injection switches; changeable while the relay runs.
struct Faults {
  std::atomic<uint64_t> drop_every{0};   // drop a WebSocket connection after this many payload bytes (0: never)
  std::atomic<bool> redial_403{false};   // answer every re-dial of a session with 403
  std::atomic<uint64_t> short_every{0};  // send a 3-byte message after this many payload bytes sent (0: never)
  std::atomic<int64_t> ack_delay_ms{0};  // acknowledge client bytes only this long after they arrived
};

// Stats are the relay-wide counters shown by the status endpoint.
struct Stats {
  std::atomic<uint64_t> logins{0};            // cookies issued by the login pages
  std::atomic<uint64_t> sessions_created{0};  // sessions ever created
  std::atomic<uint64_t> connects{0};          // WebSocket connections accepted
  std::atomic<uint64_t> redials{0};           // of which re-dials of an existing session
  std::atomic<uint64_t> rejected_redials{0};  // re-dials answered with 403 by the fault switch
  std::atomic<uint64_t> drops{0};             // connections dropped by the fault switch
  std::atomic<uint64_t> short_messages{0};    // 3-byte messages sent by the fault switch
  std::atomic<uint64_t> protocol_errors{0};   // connections ended for bad client input
};

// Upgrade is a WebSocket upgrade request whose TLS stream is handed to a session.
struct Upgrade {
  int fd = -1;            // the TCP socket; the session makes it non-blocking
  SSL* ssl = nullptr;     // the TLS stream on fd; the session takes ownership
  std::string leftover;   // bytes read past the request head (first frames)
  std::string accept;     // the Sec-WebSocket-Accept value to answer with
  uint64_t ack = 0;       // client: relay bytes received so far
  uint64_t pos = 0;       // client: its bytes the relay acknowledged
};

// Tuning of a session, in bytes and milliseconds.
struct SessionLimits {
  static constexpr size_t kOutLimit = 0xFF8000;          // unacknowledged relay bytes before target reads stop
  static constexpr size_t kToTargetLimit = 4u << 20;     // client bytes queued for the target before reads stop
  static constexpr size_t kMaxDataMessage = 256u << 10;  // payload bytes per data message
  static constexpr uint64_t kAckEvery = 256u << 10;      // client bytes between empty acknowledgements
  static constexpr int kAckIdleMS = 10;                  // acknowledge pending bytes after this idle time
};

class Session {
 public:
  // Session starts the session loop on a connected target socket (taken over).
  Session(std::string sid, int target_fd, Faults* faults, Stats* stats, logutil::LoggerPtr logger,
          std::chrono::seconds idle_timeout);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Attach hands over an upgrade request; the session answers it (101, or 400
  // for an impossible ack/pos) and replaces any connection it had. Returns
  // false (and leaves the upgrade with the caller) once the session has ended.
  bool Attach(Upgrade& up);
  // Attachments returns how many upgrades were handed over so far.
  uint64_t Attachments() const { return attachments_.load(); }
  // Done reports whether the session loop has ended.
  bool Done() const { return done_.load(); }
  // Stop ends the session loop and waits for it.
  void Stop();
  const std::string& sid() const { return sid_; }

  // State is everything the session loop owns (defined with the loop).
  struct State;

 private:
  void run();

  const std::string sid_;
  Faults* faults_;
  Stats* stats_;
  logutil::LoggerPtr logger_;
  const std::chrono::seconds idle_timeout_;
  int wake_fd_ = -1;  // eventfd that interrupts the loop's poll
  std::atomic<uint64_t> attachments_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};      // set under pending_mu_, so no upgrade is left untaken
  std::mutex pending_mu_;               // guards pending_ and the setting of done_
  std::optional<Upgrade> pending_;      // the newest upgrade not yet taken by the loop
  std::unique_ptr<State> state_;        // owned by the session loop
  std::thread thread_;
};

}  // namespace ostra::devrelay

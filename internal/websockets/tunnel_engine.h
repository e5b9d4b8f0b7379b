// TunnelEngine is the tunnel's state on an event loop: the WebSocket
// connection to the relay, the local endpoint, the unacknowledged local
// bytes, the counters of both directions, the timers (tick, pings, back-off,
// linger) and the re-dial. Every field but the counters and the results is
// reached only on the loop thread, from the connection's and the endpoint's
// callbacks, timers and posted work; Tunnel (tunnel.h) is its face to the
// callers' threads.
//
// Outgoing: each local read lands in a pooled buffer with room in front for
// the acknowledgement header and the frame header, and that buffer is sent
// as one message and kept as the unacknowledged copy until the relay
// acknowledges it; after a re-dial the kept buffers go out again.
// Incoming: payload pieces go straight from the connection's read buffer to
// the local endpoint; when the endpoint falls behind, reading the connection
// pauses until it drains.
#pragma once

#include <atomic>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/evloop/loop.h"
#include "internal/logutil/logger.h"
#include "internal/websockets/clock_timer.h"
#include "internal/websockets/local_port.h"
#include "internal/websockets/pipe.h"
#include "internal/websockets/tunnel.h"
#include "websocket/async_conn.h"
#include "websocket/websocket.h"

namespace ostra::websockets {

// Counters of a tunnel, readable from any thread.
struct TunnelCounters {
  std::atomic<uint64_t> acked_sent{0};
  std::atomic<uint64_t> bytes_received{0};
  std::atomic<uint64_t> reconnects{0};
  std::atomic<uint64_t> pongs{0};
  std::atomic<int> reading_conns{0};
  std::atomic<bool> connected{false};
};

class TunnelEngine : public std::enable_shared_from_this<TunnelEngine> {
 public:
  TunnelEngine(evloop::Loop& loop, logutil::LoggerPtr logger, const TunnelOptions& options, Context ctx);
  ~TunnelEngine();

  // Caller threads: each blocks until the loop has the answer.
  Error Dial(const std::string& url, const websocket::Header& headers, const std::string& sid);
  Error Run(std::shared_ptr<BidirectionalPipe> pipe, Duration ping_interval);
  // RunAsync starts the tunnel and returns; `done` runs once on the loop when it has ended.
  void RunAsync(std::shared_ptr<BidirectionalPipe> pipe, Duration ping_interval, std::function<void(Error)> done);
  // Any thread: ends the tunnel (the token is already cancelled by the caller).
  void Cancel();
  // Dispose releases what the loop holds, on the loop (the owner is going away).
  void Dispose();

  TunnelCounters& Counters() { return counters_; }
  const void* LoopOf() const { return &loop_; }

 private:
  enum class State { kIdle, kRunning, kReconnecting, kLingering, kDraining, kEnded };
  // Segment is a local buffer's bytes not yet acknowledged: [off, end) of its payload.
  struct Segment {
    std::shared_ptr<websocket::MessageBuffer> buf;
    size_t off;
  };
  using DialDone = std::function<void(Error err)>;

  void StartDial(const std::string& url, const websocket::Header& headers, const std::string& sid, uint64_t pos,
                 uint64_t ack, DialDone done);
  void Begin(std::shared_ptr<BidirectionalPipe> pipe, Duration ping_interval);
  void OnCancel();

  // The relay side.
  void OnConnData(int type, const uint8_t* data, size_t n, bool last);
  void OnConnEnd(Error err);
  void OnConnDrained();
  bool HandleAck(int32_t ack);
  void OnServerClosed();
  void SendUnsent();
  void SendHeaderOnly(const uint8_t header[4]);
  void Discard(size_t n);
  // The local side.
  void OnLocalData(std::shared_ptr<websocket::MessageBuffer> buf);
  void OnLocalReadEnd(Error err);
  void OnLocalDrained();
  bool WriteLocal(const uint8_t* data, size_t n);
  void UpdateReading();
  // Timers, re-dial and the end.
  void OnTick(TimePoint t);
  void MaybeStats();
  void NoteArrival();
  void ReconnectNow();
  void ReconnectStep();
  void OnRedialled(Error err, int64_t pause_ms);
  void ReconnectFailed(Error err);
  void Finish();
  void End(Error reason, bool drain_local);
  void Complete();
  void SetEndReason(const Error& err);

  evloop::Loop& loop_;
  logutil::LoggerPtr logger_;
  Clock* clock_;
  const TunnelOptions options_;
  Context ctx_;
  TunnelCounters counters_;

  // Loop-thread state.
  State state_ = State::kIdle;
  std::unique_ptr<websocket::AsyncConn> conn_;     // the current connection
  std::unique_ptr<websocket::AsyncConn> dialing_;  // a dial under way
  bool conn_ended_idle_ = false;                   // the connection ended before Run
  std::unique_ptr<LocalPort> local_;
  std::string url_;
  websocket::Header headers_;
  std::string sid_;
  Duration ping_interval_{0};
  // Outgoing.
  std::deque<Segment> out_;  // unacknowledged local bytes, oldest first
  size_t out_len_ = 0;       // bytes in out_
  size_t send_idx_ = 0;      // segments of out_ sent on the current connection
  uint64_t acked_sent_ = 0;
  int64_t unacked_sent_ = 0;
  uint64_t sent_end_ = 0;  // stream position after the last byte ever handed to a connection
  bool reading_local_ = false;
  // Incoming.
  bool in_message_ = false;    // a message's pieces are arriving
  bool in_skip_ = false;       // the rest of this message is ignored
  uint8_t in_hdr_[4] = {0, 0, 0, 0};
  size_t in_hdr_have_ = 0;
  size_t in_dropped_ = 0;      // pieces dropped after the relay's end
  uint64_t bytes_received_ = 0;
  uint64_t last_ack_sent_ = 0;
  bool conn_paused_ = false;   // reading the connection waits for the local side
  // Halves and timers.
  bool client_closed_ = false;
  bool server_closed_ = false;
  TimePoint last_arrival_{};
  TimePoint last_traffic_{};
  TimePoint next_stats_{};
  std::optional<TimePoint> tick_deferred_;  // a tick that fell during a re-dial
  std::optional<TimePoint> last_overack_;
  std::optional<TimePoint> pending_overack_;  // an over-acknowledgement whose re-dial is under way
  int64_t backoff_ms_ = 0;
  int64_t last_pause_ms_ = 0;
  int64_t pause_ms_ = 0;
  std::unique_ptr<ClockTimer> tick_;
  std::unique_ptr<ClockTimer> pause_;
  std::unique_ptr<evloop::Timer> linger_;
  Error end_reason_;
  std::function<void(Error)> run_done_;
};

}  // namespace ostra::websockets

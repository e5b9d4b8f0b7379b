// The tunnel's state machine on the loop: dial and re-dial with back-off,
// the acknowledged byte stream in both directions, flow control, pings and
// the ending rules.
#include "internal/websockets/tunnel_engine.h"

#include <algorithm>
#include <cstring>

#include "internal/base/format.h"
#include "internal/config/values.h"
#include "internal/websockets/duration.h"
#include "internal/websockets/spare_streams.h"
#include "internal/websockets/tunnel.h"

namespace ostra::websockets {

namespace {

constexpr auto kTick = std::chrono::seconds(1);
constexpr auto kStatsPeriod = std::chrono::minutes(1);
constexpr uint8_t kNegativeAck[4] = {0xFF, 0xFF, 0xFF, 0xFF};
// Bytes queued on the connection beyond which local reading waits for it
// to drain: the kernel's send buffer does the buffering, and a busy tunnel
// holds no more than this of its own in flight.
constexpr size_t kSendQueueHigh = 256 * 1024;
// Bytes kept for the local side beyond which reading the relay waits.
constexpr size_t kLocalWriteHigh = 256 * 1024;

void PutAck(uint8_t out[4], uint64_t count) {
  out[0] = 0;
  out[1] = static_cast<uint8_t>(count >> 16);
  out[2] = static_cast<uint8_t>(count >> 8);
  out[3] = static_cast<uint8_t>(count);
}

}  // namespace

TunnelEngine::TunnelEngine(evloop::Loop& loop, logutil::LoggerPtr logger, const TunnelOptions& options, Context ctx)
    : loop_(loop),
      logger_(std::move(logger)),
      clock_(options.clock ? options.clock : &RealClock()),
      options_(options),
      ctx_(std::move(ctx)) {}

TunnelEngine::~TunnelEngine() = default;

// ---- Calls from the callers' threads ----

Error TunnelEngine::Dial(const std::string& url, const websocket::Header& headers, const std::string& sid) {
  if (loop_.InLoop()) return NewError("tunnel: Dial called on the event loop's thread");
  std::promise<Error> result;
  std::future<Error> answer = result.get_future();
  auto self = shared_from_this();
  bool posted = loop_.Post([self, url, headers, sid, &result] {
    self->StartDial(url, headers, sid, 0, 0, [self, url, headers, sid, &result](Error err) {
      if (!err) {
        self->url_ = url;
        self->headers_ = headers;
        self->sid_ = sid;
      }
      result.set_value(err);
    });
  });
  if (!posted) return NewError("tunnel: the event loop has stopped");
  return answer.get();
}

Error TunnelEngine::Run(std::shared_ptr<BidirectionalPipe> pipe, Duration ping_interval) {
  if (loop_.InLoop()) return NewError("tunnel: Start called on the event loop's thread");
  auto result = std::make_shared<std::promise<Error>>();
  std::future<Error> answer = result->get_future();
  RunAsync(std::move(pipe), ping_interval, [result](Error err) { result->set_value(std::move(err)); });
  return answer.get();
}

void TunnelEngine::RunAsync(std::shared_ptr<BidirectionalPipe> pipe, Duration ping_interval,
                            std::function<void(Error)> done) {
  auto self = shared_from_this();
  auto shared_done = std::make_shared<std::function<void(Error)>>(std::move(done));
  bool posted = loop_.Post([self, pipe, ping_interval, shared_done]() mutable {
    self->run_done_ = std::move(*shared_done);
    self->Begin(std::move(pipe), ping_interval);
  });
  if (!posted) (*shared_done)(NewError("tunnel: the event loop has stopped"));
}

void TunnelEngine::Cancel() {
  auto self = shared_from_this();
  loop_.Post([self] { self->OnCancel(); });
}

void TunnelEngine::Dispose() {
  auto self = shared_from_this();
  loop_.Post([self] {
    // A tunnel still running ends as after Cancel, and says so to its caller.
    if (self->run_done_ && self->state_ != State::kEnded) self->End(Error(), false);
    self->state_ = State::kEnded;
    self->dialing_.reset();
    self->conn_.reset();
    self->counters_.reading_conns.store(0);
    self->tick_.reset();
    self->pause_.reset();
    self->linger_.reset();
    if (self->local_) self->local_->Close();
    self->local_.reset();
    self->out_.clear();
  });
}

// ---- Dialling ----

void TunnelEngine::StartDial(const std::string& url, const websocket::Header& headers, const std::string& sid,
                             uint64_t pos, uint64_t ack, DialDone done) {
  Result<std::string> full = Tunnel::BuildDialURL(url, sid, pos, ack);
  if (!full.ok()) {
    logger_->Printf("Got error parsing url:%s%s", url, full.error());
    return done(full.error());
  }
  if (ctx_.Cancelled()) {
    Error err = WrapError("websocket: dial: operation was canceled", websocket::ErrInterrupted);
    logger_->Printf("Error dialing websocket connection: %s\n", err);
    return done(err);
  }
  websocket::AsyncDialer dialer;
  dialer.tls.insecure_skip_verify = options_.insecure ? options_.insecure() : config::Insecure();
  dialer.tls.root_cas_pem = options_.root_cas_pem;
  // Every dial has a deadline, and the tunnel's cancellation interrupts it.
  dialer.handshake_timeout = options_.dial_timeout;
  if (options_.spare_connections) {
    dialer.take_spare = [this](const std::string& host_port, const websocket::TLSConfig& config) {
      return SpareStreams::ForLoop(loop_).Take(host_port, config);
    };
  }
  websocket::AsyncHandlers handlers;
  handlers.on_data = [this](int type, const uint8_t* data, size_t n, bool last) { OnConnData(type, data, n, last); };
  // Pongs count as input: they keep an idle connection from looking dead.
  handlers.on_pong = [this](std::string_view) {
    NoteArrival();
    counters_.pongs.fetch_add(1, std::memory_order_relaxed);
  };
  handlers.on_drained = [this] { OnConnDrained(); };
  handlers.on_end = [this](Error err) { OnConnEnd(std::move(err)); };
  dialing_ = websocket::AsyncConn::Dial(
      loop_, dialer, full.value(), headers, std::move(handlers),
      [this, done = std::move(done)](Error err, std::optional<websocket::Response> response) {
        std::unique_ptr<websocket::AsyncConn> conn = std::move(dialing_);
        if (err) {
          if (response && response->status_code == 403) {
            logger_->Printf("HTTP Error dialing websocket connection: %d\n", 403);
            err = MakeError<TunnelHTTPError>(403u);
          } else {
            logger_->Printf("Error dialing websocket connection: %s\n", err);
          }
          // The failed connection goes once its own callback has returned.
          loop_.Post([dead = std::shared_ptr<websocket::AsyncConn>(std::move(conn))] {});
          return done(err);
        }
        // Until the tunnel runs, nothing is read: the first bytes wait for the local side.
        if (state_ == State::kIdle) conn->PauseReading();
        // The previous connection is abandoned.
        conn_ = std::move(conn);
        conn_ended_idle_ = false;
        counters_.connected.store(true);
        logger_->Printf("Successfully connected to websocket server");
        done(Error());
      });
}

// ---- Running ----

void TunnelEngine::Begin(std::shared_ptr<BidirectionalPipe> pipe, Duration ping_interval) {
  ping_interval_ = ping_interval;
  tick_ = std::make_unique<ClockTimer>(loop_, clock_, [this](TimePoint t) { OnTick(t); });
  pause_ = std::make_unique<ClockTimer>(loop_, clock_, [this](TimePoint) {
    StartDial(url_, headers_, sid_, acked_sent_, bytes_received_,
              [this, pause_ms = pause_ms_](Error err) { OnRedialled(std::move(err), pause_ms); });
  });
  local_ = NewLocalPort(loop_, std::move(pipe));
  LocalHandlers lh;
  lh.on_data = [this](std::shared_ptr<websocket::MessageBuffer> buf) { OnLocalData(std::move(buf)); };
  // The unacknowledged bytes stay below 2^24 (what a 24-bit acknowledgement
  // can tell apart): the limit plus less than one read.
  lh.read_room = [this] { return out_len_ < kFlowControlHigh ? kFlowControlHigh - out_len_ : size_t{0}; };
  lh.on_read_end = [this](Error err) { OnLocalReadEnd(std::move(err)); };
  lh.on_drained = [this] { OnLocalDrained(); };
  lh.on_write_error = [this](Error err) {
    logger_->Printf("handleServer Error writing from proxy to Writer: %s\n", err);
    End(err, false);
  };
  local_->Begin(std::move(lh));
  state_ = State::kRunning;
  last_traffic_ = clock_->Now();
  MaybeStats();
  logger_->Printf("Checking for pings every %v", FormatDuration(ping_interval_));
  if (ctx_.Cancelled()) return OnCancel();
  if (!conn_ || conn_ended_idle_) {
    // The connection ended before the tunnel ran: dial again.
    logger_->Printf("handleServer got reconnect request.\n");
    return ReconnectNow();
  }
  NoteArrival();  // a fresh connection starts with a full allowance of silence
  counters_.reading_conns.store(1);
  conn_->ResumeReading();
  if (state_ != State::kRunning) return;
  tick_->Arm(kTick);
  UpdateReading();
}

void TunnelEngine::OnCancel() {
  if (dialing_) {
    dialing_->Cancel();
    if (state_ == State::kIdle) return;
  }
  switch (state_) {
    case State::kIdle:
    case State::kEnded:
      return;
    case State::kRunning:
      logger_->Printf("Interrupt received. Shutting down handleServer cleanly");
      return End(Error(), false);
    case State::kReconnecting:
      // A dial under way ends with its own error, which ends the series; a
      // pause ends here.
      if (!dialing_) ReconnectFailed(NewError("shutdown cleanly"));
      return;
    case State::kLingering:
    case State::kDraining:
      return End(Error(), false);
  }
}

void TunnelEngine::MaybeStats() {
  TimePoint now = clock_->Now();
  if (now <= next_stats_) return;
  logger_->Printf("ackedSent=%d, unackedSent=%d, bytesReceived=%d, lastAckSent=%d\n", acked_sent_, unacked_sent_,
                  bytes_received_, last_ack_sent_);
  auto since_epoch = std::chrono::duration_cast<std::chrono::minutes>((now + kStatsPeriod).time_since_epoch());
  next_stats_ = TimePoint(since_epoch);
}

void TunnelEngine::NoteArrival() { last_arrival_ = clock_->Now(); }

// ---- The local side ----

void TunnelEngine::UpdateReading() {
  if (!local_) return;
  bool want = state_ == State::kRunning && conn_ && !client_closed_ && out_len_ < kFlowControlHigh &&
              conn_->PendingBytes() < kSendQueueHigh;
  if (want == reading_local_) return;
  reading_local_ = want;
  local_->SetReading(want);
}

void TunnelEngine::OnLocalData(std::shared_ptr<websocket::MessageBuffer> buf) {
  if (state_ != State::kRunning && state_ != State::kReconnecting) return;
  const size_t n = buf->Size() - kAckHeaderSize;
  out_.push_back(Segment{std::move(buf), kAckHeaderSize});
  out_len_ += n;
  if (conn_ && state_ == State::kRunning) {
    SendUnsent();
    last_traffic_ = clock_->Now();
    last_ack_sent_ = bytes_received_;
  }
  UpdateReading();
}

void TunnelEngine::OnLocalReadEnd(Error err) {
  if (state_ != State::kRunning && state_ != State::kReconnecting) return;
  logger_->Printf("error != nil. Stopping handleClient Poll\n");
  reading_local_ = false;
  if (err != websocket::ErrEOF) {
    logger_->Printf("Error reading from stdin: %s\n", err);
    SetEndReason(err);
    logger_->Printf("Interrupt received. Shutting down handleServer cleanly");
    return End(Error(), false);
  }
  logger_->Printf("handleClient reached EOF, setting clientClosed");
  client_closed_ = true;
  if (server_closed_) {
    logger_->Printf(
        "handleClient is done and server is already closed, no need to negative ack. Exiting handleServer");
    return Finish();
  }
  logger_->Printf("handleServer sending off negative ack");
  // While a re-dial is under way, the new connection carries it.
  if (conn_ && state_ == State::kRunning) SendHeaderOnly(kNegativeAck);
}

bool TunnelEngine::WriteLocal(const uint8_t* data, size_t n) {
  if (Error err = local_->Write(data, n)) {
    logger_->Printf("handleServer Error writing from proxy to Writer: %s\n", err);
    End(err, false);
    return false;
  }
  bytes_received_ += n;
  counters_.bytes_received.store(bytes_received_, std::memory_order_relaxed);
  if (bytes_received_ - last_ack_sent_ > kEmptyAckThreshold) {
    uint8_t header[4];
    PutAck(header, bytes_received_);
    SendHeaderOnly(header);
    last_ack_sent_ = bytes_received_;
  }
  if (!conn_paused_ && local_->Pending() > kLocalWriteHigh && conn_) {
    conn_paused_ = true;
    conn_->PauseReading();
  }
  return true;
}

void TunnelEngine::OnLocalDrained() {
  if (state_ == State::kDraining) return Complete();
  if (conn_paused_) {
    conn_paused_ = false;
    if (conn_) conn_->ResumeReading();
  }
}

// ---- The relay side ----

void TunnelEngine::SendUnsent() {
  sent_end_ = std::max<uint64_t>(sent_end_, acked_sent_ + out_len_);
  while (send_idx_ < out_.size()) {
    Segment& seg = out_[send_idx_];
    if (seg.off != kAckHeaderSize) {
      // Partly acknowledged: its remaining bytes go out as a message of their own.
      const size_t left = seg.buf->Size() - seg.off;
      auto copy = NewLocalBuffer();
      std::memcpy(copy->Payload() + kAckHeaderSize, seg.buf->Payload() + seg.off, left);
      copy->Resize(kAckHeaderSize + left);
      seg.buf = std::move(copy);
      seg.off = kAckHeaderSize;
    }
    PutAck(seg.buf->Payload(), bytes_received_);
    const size_t n = seg.buf->Size() - kAckHeaderSize;
    if (Error err = conn_->Send(websocket::kBinaryMessage, seg.buf)) {
      // The connection's end follows and brings the re-dial.
      logger_->Printf("Error writing data to server: %s\n", err);
      return;
    }
    ++send_idx_;
    unacked_sent_ += static_cast<int64_t>(n);
  }
}

void TunnelEngine::SendHeaderOnly(const uint8_t header[4]) {
  auto msg = std::make_shared<websocket::MessageBuffer>(4);
  std::memcpy(msg->Payload(), header, 4);
  msg->Resize(4);
  if (Error err = conn_->Send(websocket::kBinaryMessage, std::move(msg))) {
    logger_->Printf("Error writing ack to server: %s\n", err);
  }
}

void TunnelEngine::Discard(size_t n) {
  while (n > 0 && !out_.empty()) {
    Segment& front = out_.front();
    const size_t k = std::min(n, front.buf->Size() - front.off);
    front.off += k;
    n -= k;
    out_len_ -= k;
    if (front.off == front.buf->Size()) {
      out_.pop_front();
      if (send_idx_ > 0) --send_idx_;
    }
  }
}

void TunnelEngine::OnConnData(int type, const uint8_t* data, size_t n, bool last) {
  if (!in_message_) {
    in_message_ = true;
    in_skip_ = false;
    in_hdr_have_ = 0;
    in_dropped_ = 0;
    if (type != websocket::kBinaryMessage) {
      logger_->Printf("Skpping non-binary frame type: %d\n", type);
      in_skip_ = true;
    }
  }
  NoteArrival();
  if (last) in_message_ = false;
  if (in_skip_ || state_ != State::kRunning) return;
  if (in_hdr_have_ < 4) {
    // An empty message comes as one call without bytes (and without a buffer).
    const size_t k = std::min(n, 4 - in_hdr_have_);
    if (k > 0) {
      std::memcpy(in_hdr_ + in_hdr_have_, data, k);
      in_hdr_have_ += k;
      data += k;
      n -= k;
    }
    if (in_hdr_have_ < 4) {
      if (!last) return;
      logger_->Printf("Error reading ack from message: %s. %d bytes read.\n", websocket::ErrUnexpectedEOF,
                      in_hdr_have_);
      logger_->Printf("handleServer got reconnect request.\n");
      return ReconnectNow();
    }
    const int32_t ack = static_cast<int32_t>((uint32_t{in_hdr_[0]} << 24) | (uint32_t{in_hdr_[1]} << 16) |
                                             (uint32_t{in_hdr_[2]} << 8) | uint32_t{in_hdr_[3]});
    if (in_hdr_[0] & 0x80) {
      logger_->Printf("Negative ack received: %d. Server has closed.\n", ack);
      in_skip_ = !last;
      return OnServerClosed();
    }
    if (!HandleAck(ack)) return;
  }
  if (n == 0) return;
  if (server_closed_) {
    ++in_dropped_;
    if (last) {
      logger_->Printf("handleServer dropping a message of %d pieces received after the relay ended its half\n",
                      in_dropped_);
    }
    return;
  }
  (void)WriteLocal(data, n);
}

// HandleAck applies a message's acknowledgement; false when the connection
// was abandoned (an over-acknowledgement) or the tunnel ended.
bool TunnelEngine::HandleAck(int32_t ack) {
  uint64_t delta = ((static_cast<uint64_t>(ack) & 0xFFFFFF) - (acked_sent_ & 0xFFFFFF)) & 0xFFFFFF;
  if (delta > static_cast<uint64_t>(unacked_sent_)) {
    logger_->Printf("handleServer Got a larger ack delta than unacked bytes in my buffer. delta=%d, unackedSent=%d\n",
                    delta, unacked_sent_);
  }
  // Bytes sent on an abandoned connection may be acknowledged before they
  // are sent again on this one; beyond them lies an over-acknowledgement.
  if (acked_sent_ + delta > sent_end_) {
    // The relay claims bytes it was never sent: the connection is not to be
    // trusted. Its payload is dropped; the relay resends it from "ack". A
    // relay that does it again soon after gets the growing back-off of a
    // failing dial instead of a re-dial every 0.2 s.
    TimePoint fault_time = clock_->Now();
    if (last_overack_ && fault_time - *last_overack_ < kRepeatedFaultWindow) {
      backoff_ms_ = std::max<int64_t>(0, last_pause_ms_ - 100);
    }
    pending_overack_ = fault_time;
    ReconnectNow();
    return false;
  }
  Discard(static_cast<size_t>(delta));
  // The counters first: sending below starts after the sent segments.
  unacked_sent_ = std::max<int64_t>(0, unacked_sent_ - static_cast<int64_t>(delta));
  acked_sent_ += delta;
  counters_.acked_sent.store(acked_sent_, std::memory_order_relaxed);
  UpdateReading();
  return state_ == State::kRunning;
}

void TunnelEngine::OnServerClosed() {
  if (server_closed_) return;  // repeated after a re-dial
  logger_->Printf("handleServer setting serverClosed to true.\n");
  server_closed_ = true;
  if (client_closed_) {
    logger_->Printf("handleClient is already done, so handleServer will exit");
    return Finish();
  }
  local_->CloseWrite();
  logger_->Printf("handleServer called CloseWrite to tell client that the server closed");
}

void TunnelEngine::OnConnDrained() {
  if (state_ == State::kLingering) {
    if (conn_ && conn_->Stream()) (void)conn_->Stream()->CloseWrite();
    return;
  }
  UpdateReading();
}

void TunnelEngine::OnConnEnd(Error err) {
  counters_.reading_conns.store(0);
  if (state_ == State::kIdle) {
    conn_ended_idle_ = true;
    return;
  }
  if (state_ == State::kLingering) return End(Error(), true);
  if (state_ != State::kRunning) return;
  logger_->Printf("connReader NextReader() returned an error: %s\n", err);
  logger_->Printf("handleServer got reconnect request.\n");
  ReconnectNow();
}

// ---- Timers ----

void TunnelEngine::OnTick(TimePoint t) {
  if (state_ == State::kReconnecting) {
    tick_deferred_ = t;
    return;
  }
  if (state_ != State::kRunning) return;
  MaybeStats();
  if (ping_interval_ == Duration::zero()) return tick_->Arm(kTick);
  // Pings are answered: a connection that has brought nothing for a few ping
  // intervals is dead (a silent relay, a lost path) and is dialled again.
  Duration silent = std::chrono::duration_cast<Duration>(t - last_arrival_);
  if (silent >= kDeadAfterPings * ping_interval_) {
    logger_->Printf("handleServer nothing received in %s, the connection is dead. Reconnecting.\n",
                    FormatDuration(silent));
    // The tick is armed again once the re-dial has succeeded.
    return ReconnectNow();
  }
  if (t - last_traffic_ >= ping_interval_) {
    logger_->Printf("handleServer no traffic in %s.  Generating a ping.\n",
                    FormatDuration(std::chrono::duration_cast<Duration>(t - last_traffic_)));
    if (Error err = conn_->SendControl(websocket::kPingMessage, "")) {
      logger_->Printf("Error writing ping message: %v", err);
    }
    last_traffic_ = t;
  }
  tick_->Arm(kTick);
}

// ---- Re-dial ----

void TunnelEngine::ReconnectNow() {
  // The connection is abandoned (it may be the one whose callback runs now:
  // it goes once that has returned).
  if (conn_) {
    conn_->Close();
    loop_.Post([dead = std::shared_ptr<websocket::AsyncConn>(std::move(conn_))] {});
  }
  counters_.reading_conns.store(0);
  in_message_ = false;
  conn_paused_ = false;
  state_ = State::kReconnecting;
  tick_->Cancel();
  UpdateReading();
  backoff_ms_ += 100;
  ReconnectStep();
}

void TunnelEngine::ReconnectStep() {
  if (ctx_.Cancelled()) return ReconnectFailed(NewError("shutdown cleanly"));
  logger_->Printf("Backing off for %d milliseconds.\n", backoff_ms_);
  int64_t pause_ms = 2 * backoff_ms_;
  if (pause_ms > kMaxBackoffPauseMS) return ReconnectFailed(NewError("reconnect failed"));
  pause_ms_ = pause_ms;
  pause_->Arm(std::chrono::milliseconds(pause_ms));
}

void TunnelEngine::OnRedialled(Error err, int64_t pause_ms) {
  if (state_ != State::kReconnecting) return;
  if (err) {
    if (ctx_.Cancelled()) return ReconnectFailed(NewError("shutdown cleanly"));
    logger_->Printf("Error reconnecting to server: %s\n", err);
    if (As<TunnelHTTPError>(err) != nullptr) return ReconnectFailed(err);
    logger_->Printf("Connection failed after %d milliseconds. Backing off.\n", pause_ms);
    backoff_ms_ = pause_ms;
    return ReconnectStep();
  }
  last_pause_ms_ = pause_ms;
  backoff_ms_ = 0;
  counters_.reconnects.fetch_add(1);
  if (pending_overack_) {
    last_overack_ = pending_overack_;
    pending_overack_.reset();
  }
  state_ = State::kRunning;
  // Everything the relay has not acknowledged goes out again from "pos";
  // the relay drops what it already has.
  unacked_sent_ = 0;
  send_idx_ = 0;
  SendUnsent();
  last_ack_sent_ = bytes_received_;
  // The local half's end may have been lost with the old connection.
  if (client_closed_) SendHeaderOnly(kNegativeAck);
  NoteArrival();
  counters_.reading_conns.store(1);
  conn_->ResumeReading();
  if (state_ != State::kRunning) return;
  if (local_->Pending() > kLocalWriteHigh) {
    conn_paused_ = true;
    conn_->PauseReading();
  }
  UpdateReading();
  if (tick_deferred_) {
    TimePoint t = *tick_deferred_;
    tick_deferred_.reset();
    OnTick(t);
  } else {
    tick_->Arm(kTick);
  }
}

void TunnelEngine::ReconnectFailed(Error err) {
  logger_->Printf("handleServer Error reconnecting to server: %s\n", err);
  End(err, false);
}

// ---- The end ----

// Finish ends a tunnel whose halves have both ended: the sending direction
// is closed once everything queued is out, and the connection drained until
// the relay closes it (bounded), so that no byte still unread by the relay
// is lost to a reset.
void TunnelEngine::Finish() {
  state_ = State::kLingering;
  tick_->Cancel();
  UpdateReading();
  if (!conn_) return End(Error(), true);
  linger_ = std::make_unique<evloop::Timer>(loop_, [this] { End(Error(), true); });
  linger_->ArmAfter(kLingerOnEnd);
  if (conn_->PendingBytes() == 0 && conn_->Stream()) (void)conn_->Stream()->CloseWrite();
}

void TunnelEngine::End(Error reason, bool drain_local) {
  if (state_ == State::kEnded || state_ == State::kDraining) {
    if (state_ == State::kDraining && !drain_local) Complete();
    return;
  }
  if (reason) SetEndReason(reason);
  ctx_.Cancel();
  dialing_.reset();
  if (conn_) {
    conn_->Close();
    loop_.Post([dead = std::shared_ptr<websocket::AsyncConn>(std::move(conn_))] {});
  }
  counters_.reading_conns.store(0);
  if (tick_) tick_->Cancel();
  if (pause_) pause_->Cancel();
  linger_.reset();
  if (drain_local && local_ && local_->Pending() > 0) {
    // What the relay sent still goes to the local side before the end.
    state_ = State::kDraining;
    return;
  }
  Complete();
}

void TunnelEngine::Complete() {
  state_ = State::kEnded;
  if (local_) {
    local_->CloseRead();
    local_->Close();
  }
  out_.clear();
  out_len_ = 0;
  if (!end_reason_ && !(client_closed_ && server_closed_)) end_reason_ = ctx_.Err();
  if (run_done_) {
    auto done = std::move(run_done_);
    run_done_ = nullptr;
    done(end_reason_);
  }
}

void TunnelEngine::SetEndReason(const Error& err) {
  if (!end_reason_) end_reason_ = err;
}

}  // namespace ostra::websockets

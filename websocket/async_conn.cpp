// The loop-driven WebSocket client: the upgrade on an AsyncTLSStream, the
// incremental frame reader, and the queue of frames waiting for the socket.
#include "websocket/async_conn.h"

#include <algorithm>
#include <cstring>

#include "internal/base/format.h"
#include "websocket/conn_internal.h"

namespace ostra::websocket {

namespace {

// A response head larger than this is refused (the blocking reader's limits
// are per line and per field count; one bound on the whole head suffices here).
constexpr size_t kMaxResponseHead = 1 << 20;

bool IsData(int t) { return t == kTextMessage || t == kBinaryMessage; }
bool IsControl(int t) { return t == kCloseMessage || t == kPingMessage || t == kPongMessage; }

// MemoryStream reads from bytes already received (the response head), so
// that the blocking client's parser reads them.
class MemoryStream final : public Stream {
 public:
  explicit MemoryStream(std::string data) : data_(std::move(data)) {}
  IOResult Read(uint8_t* buf, size_t n) override {
    if (pos_ == data_.size()) return {0, ErrEOF};
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return {k, Error()};
  }
  IOResult Write(const uint8_t*, size_t) override { return {0, ErrClosed}; }
  Error Close() override { return Error(); }
  Error CloseWrite() override { return Error(); }
  int Fd() const override { return -1; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// ReadBuffer returns the loop thread's buffer for reads from TLS streams:
// connections hold no read buffer of their own.
uint8_t* ReadBuffer() {
  thread_local std::unique_ptr<uint8_t[]> buf(new uint8_t[AsyncConn::kReadChunk]);
  return buf.get();
}

}  // namespace

std::pair<const uint8_t*, size_t> MessageBuffer::Frame(uint8_t b0) {
  size_t start = PutFrameHeader(data_.get(), kHeadroom, b0, size_);
  return {data_.get() + start, kHeadroom - start + size_};
}

std::unique_ptr<AsyncConn> AsyncConn::Dial(evloop::Loop& loop, const AsyncDialer& dialer, const std::string& url,
                                           const Header& request_header, AsyncHandlers handlers, DialDone done) {
  std::unique_ptr<AsyncConn> c(new AsyncConn(loop, std::move(handlers)));
  c->done_ = std::move(done);
  c->read_limit_ = dialer.read_limit;
  AsyncConn* self = c.get();
  std::weak_ptr<int> alive = c->alive_;
  Result<UpgradeRequest> req = BuildUpgradeRequest(url, request_header);
  Error early;
  if (!req.ok()) {
    early = req.error();
  } else if (!req.value().secure) {
    early = NewError("websocket: the loop-driven client dials wss URLs only");
  }
  if (early) {
    // Reported on the next turn: `done` never runs before Dial returns.
    loop.Post([self, alive, early] {
      if (!alive.expired()) self->DialFailed(early, std::nullopt);
    });
    return c;
  }
  c->key_ = req.value().key;
  c->request_ = std::move(req.value().bytes);
  auto deadline = evloop::Clock::time_point::max();
  if (dialer.handshake_timeout.count() > 0) {
    deadline = loop.Now() + std::chrono::duration_cast<evloop::Clock::duration>(dialer.handshake_timeout);
    // Armed once the TLS stream is open: until then the stream's own
    // deadline (the same) names the step that ran out of time.
    c->dial_timer_ = std::make_unique<evloop::Timer>(loop, [self] { self->DialFailed(ErrTimeout, std::nullopt); });
    c->upgrade_deadline_ = deadline;
  }
  TLSConfig config = dialer.tls;
  if (config.server_name.empty()) config.server_name = req.value().tls_host;
  c->host_port_ = req.value().host_port;
  c->tls_ = config;
  c->deadline_ = deadline;
  if (dialer.take_spare) c->stream_ = dialer.take_spare(c->host_port_, c->tls_);
  if (c->stream_) {
    c->on_spare_ = true;
    c->request_copy_ = c->request_;
    // Reported on the next turn: `done` never runs before Dial returns.
    loop.Post([self, alive] {
      if (!alive.expired()) self->OnTLSOpen(Error());
    });
    return c;
  }
  c->DialFresh();
  return c;
}

void AsyncConn::DialFresh() {
  stream_ = AsyncTLSStream::Dial(loop_, host_port_, tls_, tls_.server_name, deadline_,
                                 [this](Error err) { OnTLSOpen(std::move(err)); });
}

AsyncConn::~AsyncConn() = default;

std::function<void()> AsyncConn::Canceller() {
  std::weak_ptr<int> alive = alive_;
  evloop::Loop* loop = &loop_;
  return [this, alive, loop] {
    loop->Post([this, alive] {
      if (alive.expired() || state_ != State::kDialing) return;
      if (stream_ && stream_->Open()) {
        DialFailed(ErrInterrupted, std::nullopt);  // during the upgrade
      } else if (stream_) {
        stream_->Cancel();  // during the connect or the TLS handshake
      }
    });
  };
}

void AsyncConn::DialFailed(Error err, std::optional<Response> response) {
  if (state_ != State::kDialing) return;
  if (on_spare_ && !response && !Is(err, ErrTimeout) && !Is(err, ErrInterrupted)) {
    // The spare was closed by the server before it answered: dial anew, once.
    on_spare_ = false;
    if (dial_timer_) dial_timer_->Cancel();
    queue_.clear();
    pending_bytes_ = 0;
    head_.clear();
    request_ = std::move(request_copy_);
    stream_->Close();
    std::unique_ptr<AsyncTLSStream> old = std::move(stream_);
    loop_.Post([dead = std::shared_ptr<AsyncTLSStream>(std::move(old))] {});
    return DialFresh();
  }
  request_copy_.clear();
  state_ = State::kEnded;
  dial_timer_.reset();
  if (stream_) stream_->Close();
  DialDone done = std::move(done_);
  if (done) done(std::move(err), std::move(response));  // may destroy the connection
}

void AsyncConn::OnTLSOpen(Error err) {
  if (err) return DialFailed(std::move(err), std::nullopt);
  if (dial_timer_) dial_timer_->ArmAt(upgrade_deadline_);
  stream_->SetCallbacks([this] { OnReadable(); }, [this] { OnWritable(); });
  // The request goes out through the write queue like any frame.
  Pending p;
  p.control = std::move(request_);
  p.data = reinterpret_cast<const uint8_t*>(p.control.data());
  p.size = p.control.size();
  if (Error e = Queue(std::move(p))) return DialFailed(e, std::nullopt);
  stream_->WantRead(true);
}

void AsyncConn::ReadHandshake() {
  uint8_t* buf = ReadBuffer();
  for (;;) {
    IOResult r = stream_->Read(buf, kReadChunk);
    if (r.err == ErrWouldBlock) return;
    if (r.n > 0) head_.append(reinterpret_cast<const char*>(buf), r.n);
    size_t end = head_.find("\r\n\r\n");
    if (end == std::string::npos && !r.err) {
      if (head_.size() > kMaxResponseHead) return DialFailed(NewError("websocket: response header too large"), std::nullopt);
      continue;
    }
    // The head is complete, or the stream ended first: the blocking
    // client's parser reads it (and reports a truncated one as it does).
    std::string rest = end == std::string::npos ? "" : head_.substr(end + 4);
    if (end != std::string::npos) head_.resize(end + 4);
    MemoryStream head_stream(std::move(head_));
    BufReader br(&head_stream, kDefaultBufferSize);
    Result<Response> resp = ReadResponse(br);
    if (!resp.ok()) return DialFailed(r.err && r.err != ErrEOF ? r.err : resp.error(), std::nullopt);
    Response& response = resp.value();
    bool compression = false;
    if (Error e = CheckUpgradeResponse(response, key_, &compression)) {
      if (e == ErrBadHandshake) {
        // What of the body came with the head (the refusal's text, mostly).
        MemoryStream body_stream(std::move(rest));
        BufReader body(&body_stream, kDefaultBufferSize);
        ReadSomeBody(body, response);
      }
      return DialFailed(e, std::move(response));
    }
    if (compression) {
      return DialFailed(NewError("websocket: the loop-driven client does not take compression"), std::move(response));
    }
    state_ = State::kOpen;
    dial_timer_.reset();
    on_spare_ = false;
    request_copy_.clear();
    key_.clear();
    head_.clear();
    head_.shrink_to_fit();
    response.body.clear();
    std::weak_ptr<int> alive = alive_;
    DialDone done = std::move(done_);
    done(Error(), std::move(response));
    if (alive.expired() || state_ != State::kOpen) return;
    // Frames that came right behind the head; kept until reading resumes
    // when `done` paused it.
    if (reading_paused_) {
      held_ = std::move(rest);
      return;
    }
    if (!rest.empty() && !Feed(reinterpret_cast<uint8_t*>(rest.data()), rest.size())) return;
    return OnReadable();
  }
}

void AsyncConn::OnReadable() {
  if (state_ == State::kDialing) return ReadHandshake();
  // Bytes kept from behind the response head go before anything read now,
  // whichever comes first after reading resumes: this, or the posted read.
  if (!held_.empty() && state_ == State::kOpen && !reading_paused_) {
    std::string held = std::move(held_);
    held_.clear();
    if (!Feed(reinterpret_cast<uint8_t*>(held.data()), held.size())) return;
  }
  uint8_t* buf = ReadBuffer();
  for (int reads = 0; state_ == State::kOpen && !reading_paused_; ++reads) {
    if (reads == kReadsPerTurn) {
      // Enough for one turn: the loop's other connections get theirs, and
      // this one goes on next turn (OpenSSL may hold bytes the socket no
      // longer shows, so readiness alone might not bring it back).
      std::weak_ptr<int> alive = alive_;
      loop_.Post([this, alive] {
        if (!alive.expired() && state_ == State::kOpen && !reading_paused_) OnReadable();
      });
      return;
    }
    IOResult r = stream_->Read(buf, kReadChunk);
    if (r.err == ErrWouldBlock) return;
    if (r.err) {
      return End(r.err == ErrEOF ? MakeError<CloseError>(kCloseAbnormalClosure, "unexpected EOF") : r.err);
    }
    if (!Feed(buf, r.n)) return;
  }
}

void AsyncConn::PauseReading() {
  reading_paused_ = true;
  if (state_ == State::kOpen) stream_->WantRead(false);
}

void AsyncConn::ResumeReading() {
  if (!reading_paused_) return;
  reading_paused_ = false;
  if (state_ != State::kOpen) return;
  stream_->WantRead(true);
  // OpenSSL may hold bytes the socket no longer shows: read on the next turn.
  std::weak_ptr<int> alive = alive_;
  loop_.Post([this, alive] {
    if (alive.expired() || state_ != State::kOpen || reading_paused_) return;
    OnReadable();
  });
}

bool AsyncConn::Feed(const uint8_t* p_in, size_t n) {
  uint8_t* p = const_cast<uint8_t*>(p_in);  // our own read buffer: payload is unmasked in place
  std::weak_ptr<int> alive = alive_;
  while (n > 0) {
    if (hdr_have_ < hdr_need_) {
      size_t take = std::min(hdr_need_ - hdr_have_, n);
      std::memcpy(hdr_ + hdr_have_, p, take);
      hdr_have_ += take;
      p += take;
      n -= take;
      if (hdr_have_ < hdr_need_) return true;
      if (!FrameHeaderDone()) return false;
      continue;
    }
    size_t take = static_cast<size_t>(std::min<uint64_t>(frame_left_, n));
    if (frame_masked_) mask_pos_ = MaskBytes(mask_key_, mask_pos_, p, take);
    frame_left_ -= take;
    if (IsControl(frame_type_)) {
      control_.append(reinterpret_cast<const char*>(p), take);
      p += take;
      n -= take;
      if (frame_left_ == 0 && !ControlFrameDone()) return false;
      continue;
    }
    const bool frame_done = frame_left_ == 0;
    if (frame_done) hdr_have_ = 0, hdr_need_ = 2;
    if (h_->on_data) {
      auto h = h_;  // kept while it runs, should the handler destroy the connection
      h->on_data(message_type_, p, take, frame_done && frame_final_);
      if (alive.expired() || state_ != State::kOpen) return false;
    }
    p += take;
    n -= take;
  }
  return true;
}

bool AsyncConn::FrameHeaderDone() {
  if (hdr_need_ == 2) {
    const uint8_t b0 = hdr_[0], b1 = hdr_[1];
    frame_type_ = b0 & 0x0F;
    frame_final_ = (b0 & 0x80) != 0;
    frame_masked_ = (b1 & 0x80) != 0;
    const uint8_t rsv = b0 & 0x70;
    if (rsv != 0) return ProtocolError(Sprintf("unexpected reserved bits 0x%x", rsv));
    const uint8_t len7 = b1 & 0x7F;
    switch (frame_type_) {
      case kCloseMessage:
      case kPingMessage:
      case kPongMessage:
        if (len7 > kMaxControlFramePayloadSize) return ProtocolError("control frame length > 125");
        if (!frame_final_) return ProtocolError("control frame not final");
        break;
      case kTextMessage:
      case kBinaryMessage:
        if (!message_final_) return ProtocolError("message start before final message frame");
        message_final_ = frame_final_;
        message_type_ = frame_type_;
        message_length_ = 0;
        break;
      case kContinuationFrame:
        if (message_final_) return ProtocolError("continuation after final message frame");
        message_final_ = frame_final_;
        break;
      default:
        return ProtocolError(Sprintf("unknown opcode %d", frame_type_));
    }
    hdr_need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (frame_masked_ ? 4 : 0);
    if (hdr_need_ > 2) return true;  // the rest of the header follows
  }
  const uint8_t len7 = hdr_[1] & 0x7F;
  size_t at = 2;
  uint64_t len = len7;
  if (len7 == 126 || len7 == 127) {
    const size_t k = len7 == 126 ? 2 : 8;
    len = 0;
    for (size_t i = 0; i < k; ++i) len = (len << 8) | hdr_[at + i];
    at += k;
    if (len > static_cast<uint64_t>(INT64_MAX)) return ProtocolError("invalid frame length");
  }
  if (frame_masked_) {
    std::memcpy(mask_key_, hdr_ + at, 4);
    mask_pos_ = 0;
  }
  frame_left_ = len;
  if (IsControl(frame_type_)) {
    control_.clear();
    if (frame_left_ == 0) return ControlFrameDone();
    return true;
  }
  message_length_ += static_cast<int64_t>(len);
  if (read_limit_ > 0 && message_length_ > read_limit_) {
    (void)SendControl(kCloseMessage, FormatCloseMessage(kCloseMessageTooBig, ""));
    End(ErrReadLimit);
    return false;
  }
  if (frame_left_ == 0) {
    hdr_have_ = 0;
    hdr_need_ = 2;
    // An empty final frame still ends its message.
    if (frame_final_ && h_->on_data) {
      std::weak_ptr<int> alive = alive_;
      auto h = h_;
      h->on_data(message_type_, nullptr, 0, true);
      if (alive.expired() || state_ != State::kOpen) return false;
    }
  }
  return true;
}

bool AsyncConn::ControlFrameDone() {
  hdr_have_ = 0;
  hdr_need_ = 2;
  std::string payload = std::move(control_);
  control_.clear();
  std::weak_ptr<int> alive = alive_;
  switch (frame_type_) {
    case kPingMessage: {
      Error err = SendControl(kPongMessage, payload);
      if (err && err != ErrCloseSent) {
        End(err);
        return false;
      }
      return true;
    }
    case kPongMessage:
      if (h_->on_pong) {
        auto h = h_;
        h->on_pong(payload);
        if (alive.expired() || state_ != State::kOpen) return false;
      }
      return true;
    default: {  // close
      int code = kCloseNoStatusReceived;
      std::string text;
      if (!payload.empty()) {
        if (payload.size() < 2) return ProtocolError("invalid close code");
        code = (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
        if (!ValidReceivedCloseCode(code)) return ProtocolError("invalid close code");
        text = payload.substr(2);
        if (!ValidUTF8(text)) return ProtocolError("invalid utf8 payload in close frame");
      }
      // Answered with the same code, as the blocking client's default handler does.
      (void)SendControl(kCloseMessage, FormatCloseMessage(code, ""));
      End(MakeError<CloseError>(code, text));
      return false;
    }
  }
}

bool AsyncConn::ProtocolError(const std::string& message) {
  std::string data = FormatCloseMessage(kCloseProtocolError, message);
  if (data.size() > kMaxControlFramePayloadSize) data.resize(kMaxControlFramePayloadSize);
  (void)SendControl(kCloseMessage, data);
  End(NewError("websocket: " + message));
  return false;
}

void AsyncConn::End(Error err) {
  if (state_ != State::kOpen) return;
  state_ = State::kEnded;
  // What is queued (a close frame, mostly) gets one more chance to go out.
  (void)Flush();
  stream_->Close();
  queue_.clear();
  pending_bytes_ = 0;
  auto h = h_;
  h_ = std::make_shared<const AsyncHandlers>();  // nothing runs after on_end
  if (h->on_end) h->on_end(std::move(err));  // may destroy the connection
}

void AsyncConn::Close() {
  if (state_ == State::kDialing) {
    state_ = State::kEnded;
    done_ = nullptr;
    dial_timer_.reset();
  }
  state_ = State::kEnded;
  if (stream_) stream_->Close();
  queue_.clear();
  pending_bytes_ = 0;
}

Error AsyncConn::Send(int type, std::shared_ptr<MessageBuffer> msg) {
  if (!IsData(type)) return ErrBadWriteMessageType;
  if (close_sent_) return ErrCloseSent;
  if (state_ != State::kOpen) return ErrClosed;
  Pending p;
  auto [data, size] = msg->Frame(static_cast<uint8_t>(0x80 | type));
  p.msg = std::move(msg);
  p.data = data;
  p.size = size;
  return Queue(std::move(p));
}

Error AsyncConn::SendControl(int type, std::string_view payload) {
  if (!IsControl(type) || payload.size() > kMaxControlFramePayloadSize) return ErrInvalidControlFrame;
  if (close_sent_) return ErrCloseSent;
  if (state_ != State::kOpen) return ErrClosed;
  if (type == kCloseMessage) close_sent_ = true;
  Pending p;
  p.control.resize(2 + payload.size());
  p.control[0] = static_cast<char>(0x80 | type);
  p.control[1] = static_cast<char>(payload.size());
  std::memcpy(p.control.data() + 2, payload.data(), payload.size());
  p.data = reinterpret_cast<const uint8_t*>(p.control.data());
  p.size = p.control.size();
  return Queue(std::move(p));
}

Error AsyncConn::Queue(Pending p) {
  pending_bytes_ += p.size;
  queue_.push_back(std::move(p));
  // A short string's bytes live inside it: point at them where it now lives.
  Pending& q = queue_.back();
  if (!q.msg) q.data = reinterpret_cast<const uint8_t*>(q.control.data());
  if (queue_.size() > 1) return Error();  // behind a frame that waits for the socket
  Error err = Flush();
  if (err && state_ == State::kOpen) {
    // Reported to the caller now, and to on_end on the next turn.
    std::weak_ptr<int> alive = alive_;
    loop_.Post([this, alive, err] {
      if (!alive.expired()) End(err);
    });
  }
  return err;
}

Error AsyncConn::Flush() {
  while (!queue_.empty()) {
    Pending& f = queue_.front();
    IOResult r = stream_->Write(f.data + f.done, f.size - f.done);
    if (r.err == ErrWouldBlock) return Error();  // OnWritable goes on
    if (r.err) return r.err;
    f.done += r.n;
    pending_bytes_ -= r.n;
    if (f.done == f.size) queue_.pop_front();
  }
  return Error();
}

void AsyncConn::OnWritable() {
  const bool had = !queue_.empty();
  if (Error err = Flush()) {
    if (state_ == State::kDialing) return DialFailed(err, std::nullopt);
    return End(err);
  }
  if (had && queue_.empty() && state_ == State::kOpen && h_->on_drained) {
    auto h = h_;
    h->on_drained();
  }
}

}  // namespace ostra::websocket

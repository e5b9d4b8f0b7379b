// The session loop of the development relay: the relay's side of the
// acknowledged tunnel over one TLS stream at a time, and the target socket.
#include "tools/devrelay/session.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>

#include "internal/base/format.h"
#include "internal/base/oserror.h"
#include "tools/devrelay/bytequeue.h"
#include "tools/devrelay/http.h"
#include "tools/devrelay/net.h"
#include "tools/devrelay/ring.h"
#include "tools/devrelay/tls.h"
#include "tools/devrelay/wsframe.h"

namespace ostra::devrelay {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kLinger = std::chrono::seconds(5);  // a finished session waits this long for a re-dial
constexpr size_t kMaxWriteBacklog = 512u << 10;    // encoded bytes queued on the TLS stream before producing stops
constexpr auto kDropFlush = std::chrono::seconds(2);  // longest wait for the queue before a cut
constexpr size_t kRecordSize = 16384;                 // a TLS record's largest plaintext

// MillisUntil returns the milliseconds from now to deadline, rounded up so a
// wake-up is never early, and at least 0.
int MillisUntil(SteadyClock::time_point now, SteadyClock::time_point deadline) {
  if (deadline <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::min<int64_t>(ms, std::numeric_limits<int>::max()));
}

std::string AckHeader(uint32_t value) {
  return std::string{static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
                     static_cast<char>(value)};
}

}  // namespace

// Conn is the WebSocket connection currently carrying the session.
struct WSConn {
  int fd = -1;
  SSL* ssl = nullptr;
  FrameParser parser;
  // What goes out, in order: pieces, then wbuf. A piece is literal bytes
  // followed by a range of the session's unacknowledged buffer, which a
  // data message takes by reference instead of a copy (the client cannot
  // acknowledge, and so release, bytes not yet written to it).
  struct Piece {
    std::string bytes;  // literal bytes (frame and acknowledgement headers, control frames)
    uint64_t off = 0;   // stream offset of the data that follows them
    size_t len = 0;     // data bytes
    size_t done = 0;    // bytes of bytes+data written
    bool data = false;  // a data message: bytes end with its first data bytes, up to off
  };
  std::deque<Piece> pieces;
  size_t piece_bytes = 0;             // bytes of pieces not yet written
  std::string wbuf;                   // literal bytes queued after the pieces
  uint64_t written_to = 0;            // stream offset up to which relay data was written on this connection
  size_t out_sent = 0;                // bytes of the session's `out` sent on this connection
  uint64_t progress = 0;              // new stream bytes carried either way (drop switch)
  uint64_t new_sent = 0;              // new relay bytes sent on this connection (short-message switch)
  bool neg_ack_sent = false;          // the relay's end was announced on this connection
  bool poisoned = false;              // a short message was sent: nothing more is produced here
  bool closing = false;               // write what is queued, then close
  bool dropping = false;              // fault switch: write what is queued, then cut the stream
  std::chrono::steady_clock::time_point ending_since{};  // closing or dropping waits for the queue at most kDropFlush
  bool in_message = false;            // a data message is open (continuation frames follow)
  bool message_binary = false;
  std::string header;                 // the first (up to 4) bytes of the open binary message
  bool header_negative = false;       // the open message is a negative acknowledgement

  bool Pending() const { return !pieces.empty() || !wbuf.empty(); }
  size_t Queued() const { return piece_bytes + wbuf.size(); }
  // Seal moves the literal bytes queued so far into a piece of their own.
  void Seal() {
    if (wbuf.empty()) return;
    piece_bytes += wbuf.size();
    pieces.push_back(Piece{std::move(wbuf)});
    wbuf.clear();
  }
};

struct Session::State {
  int target_fd = -1;
  bool target_eof = false;         // the target ended its stream (or failed)
  bool target_write_shut = false;  // the client's end was passed on to the target
  ByteQueue to_target;             // client bytes not yet written to the target
  uint64_t client_recvd = 0;       // client stream bytes taken: what the relay acknowledges
  bool client_closed = false;      // the client sent its negative acknowledgement
  uint64_t skip = 0;               // client bytes to discard: resent after a re-dial but already taken
  RingQueue out;                   // relay stream bytes the client has not acknowledged
  uint64_t out_acked = 0;          // relay stream bytes the client acknowledged (stream offset of out's front)
  uint64_t out_high = 0;           // highest relay stream offset ever sent
  std::deque<std::pair<SteadyClock::time_point, uint64_t>> recvd_samples;  // for delayed acknowledgements
  uint64_t delayed_ack = 0;        // newest client_recvd older than the ack delay
  uint64_t last_ack_value = 0;     // acknowledgement carried by the last message sent
  SteadyClock::time_point last_send{};
  SteadyClock::time_point idle_since = SteadyClock::now();  // since when without a connection
  bool finished = false;           // both halves ended and the client closed after the relay's end
  std::unique_ptr<WSConn> conn;
};

namespace {

// Loop helpers work on the state; each returns nothing and records outcomes in it.
class Loop {
 public:
  Loop(Session::State& s, Faults* faults, Stats* stats, logutil::LoggerPtr logger)
      : s_(s), faults_(faults), stats_(stats), log_(std::move(logger)) {}

  void Adopt(Upgrade up) {
    auto& s = s_;
    if (s.conn) {
      log_->Printf("re-dial replaces the open connection");
      CloseConn(false);
    }
    SetNonBlocking(up.fd);  // the loop never blocks on the stream
    auto c = std::make_unique<WSConn>();
    c->fd = up.fd;
    c->ssl = up.ssl;
    const uint64_t out_end = s.out_acked + s.out.size();
    if (up.ack < s.out_acked || up.ack > out_end || up.pos > s.client_recvd) {
      log_->Printf("refusing re-dial: ack=%d pos=%d but sent=%d acked=%d received=%d", up.ack, up.pos, out_end,
                   s.out_acked, s.client_recvd);
      stats_->protocol_errors++;
      c->wbuf = Response(400, "text/plain", "ack or pos out of range\n");
      c->closing = true;
      c->ending_since = SteadyClock::now();
      s.conn = std::move(c);
      return;
    }
    log_->Printf("connection attached: ack=%d pos=%d (relay sent %d, received %d)", up.ack, up.pos, out_end,
                 s.client_recvd);
    s.out.Drop(up.ack - s.out_acked);
    s.out_acked = up.ack;
    c->written_to = up.ack;
    s.skip = s.client_recvd - up.pos;
    c->wbuf = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: " + up.accept + "\r\n\r\n";
    // Tell the client at once how far its stream got, so it can release its buffer.
    const uint64_t ack = AckValue(SteadyClock::now());
    AppendFrame(&c->wbuf, kBinary, AckHeader(static_cast<uint32_t>(ack & 0xFFFFFF)));
    s.last_ack_value = ack;
    c->parser.Feed(up.leftover.data(), up.leftover.size());
    s.conn = std::move(c);
    s.finished = false;
  }

  // CloseConn ends the current connection; graceful sends TLS close_notify first.
  void CloseConn(bool graceful) {
    auto& c = s_.conn;
    if (!c) return;
    if (graceful) SSL_shutdown(c->ssl);
    ERR_clear_error();
    SSL_free(c->ssl);
    ::close(c->fd);
    if (s_.client_closed && s_.target_eof && c->neg_ack_sent && !c->dropping) {
      s_.finished = true;
      // Lingering for a re-dial needs only the bytes still unacknowledged:
      // an empty queue gives its ring to the sessions that follow.
      s_.out.Release();
    }
    c.reset();
    s_.idle_since = SteadyClock::now();
  }

  uint64_t AckValue(SteadyClock::time_point now) {
    const int64_t delay = faults_->ack_delay_ms.load();
    if (delay <= 0) {
      s_.recvd_samples.clear();
      s_.delayed_ack = s_.client_recvd;
      return s_.client_recvd;
    }
    const auto cutoff = now - std::chrono::milliseconds(delay);
    while (!s_.recvd_samples.empty() && s_.recvd_samples.front().first <= cutoff) {
      s_.delayed_ack = s_.recvd_samples.front().second;
      s_.recvd_samples.pop_front();
    }
    return s_.delayed_ack;
  }

  bool AckPending(SteadyClock::time_point now) {
    return !s_.recvd_samples.empty() || AckValue(now) != s_.last_ack_value;
  }

  // ReadTarget moves target bytes into the unacknowledged buffer.
  void ReadTarget() {
    constexpr size_t kRead = 64 * 1024;
    for (int i = 0; i < 8 && s_.out.size() < SessionLimits::kOutLimit; i++) {
      // At least 32 KiB below the limit, and never past the power of two
      // above it, so the ring holding `out` stays within that size.
      const size_t want = std::min(kRead, std::bit_ceil(SessionLimits::kOutLimit) - s_.out.size());
      ssize_t n = ::read(s_.target_fd, s_.out.Room(want), want);
      if (n > 0) {
        s_.out.Commit(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      log_->Printf("target ended its stream (%s)", n == 0 ? "end of input" : ErrnoText(errno));
      s_.target_eof = true;
      return;
    }
  }

  void WriteTarget() {
    while (s_.to_target.size() > 0) {
      ssize_t n = ::send(s_.target_fd, s_.to_target.data(), s_.to_target.size(), MSG_NOSIGNAL);
      if (n > 0) {
        s_.to_target.Drop(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      log_->Printf("writing to the target failed (%s); discarding client data", ErrnoText(errno));
      s_.to_target.Drop(s_.to_target.size());
      s_.target_eof = true;
      s_.target_write_shut = true;
      return;
    }
  }

  // ReadConn reads the TLS stream and handles whole frames; false when the stream ended.
  bool ReadConn() {
    auto& c = *s_.conn;
    constexpr int kRead = 64 * 1024;
    for (int i = 0; i < 16; i++) {
      ERR_clear_error();  // SSL_get_error reads the thread's queue: stale entries would misreport
      // Straight into the frame parser, which unmasks payloads where they lie.
      int n = SSL_read(c.ssl, c.parser.Room(kRead), kRead);
      if (n > 0) {
        c.parser.Commit(static_cast<size_t>(n));
        if (!ParseFrames()) return true;
        continue;
      }
      int err = SSL_get_error(c.ssl, n);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
      LogStreamEnd("reading", err);
      return false;
    }
    ParseFrames();
    return true;
  }

  // Flush writes queued bytes; false when the stream failed.
  bool Flush() {
    auto& c = *s_.conn;
    c.Seal();
    while (!c.pieces.empty()) {
      auto& p = c.pieces.front();
      const char* from;
      size_t left;
      if (p.done < p.bytes.size()) {
        from = p.bytes.data() + p.done;
        left = p.bytes.size() - p.done;
      } else {
        // Where the data is now: the buffer may have moved since the piece
        // was queued (SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER allows a retry from there).
        const uint64_t at = p.off + (p.done - p.bytes.size());
        from = s_.out.data() + (at - s_.out_acked);
        left = p.bytes.size() + p.len - p.done;
      }
      ERR_clear_error();
      int n = SSL_write(c.ssl, from, static_cast<int>(std::min<size_t>(left, 1u << 20)));
      if (n <= 0) {
        int err = SSL_get_error(c.ssl, n);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
        LogStreamEnd("writing", err);
        return false;
      }
      const size_t k = static_cast<size_t>(n);
      p.done += k;
      if (p.data && p.done >= p.bytes.size()) c.written_to = p.off + (p.done - p.bytes.size());
      c.piece_bytes -= k;
      if (p.done == p.bytes.size() + p.len) c.pieces.pop_front();
    }
    return true;
  }

  // Produce queues data, the relay's end and acknowledgements on the connection.
  void Produce(SteadyClock::time_point now) {
    auto& c = *s_.conn;
    if (c.closing || c.dropping || c.poisoned) return;
    const uint64_t drop_every = faults_->drop_every.load();
    const uint64_t short_every = faults_->short_every.load();
    while (c.Queued() < kMaxWriteBacklog && c.out_sent < s_.out.size()) {
      size_t n = std::min(s_.out.size() - c.out_sent, SessionLimits::kMaxDataMessage);
      // With the drop switch on, a message ends where the cut is due, so cuts land every drop_every bytes.
      if (drop_every) n = std::min<uint64_t>(n, std::max<uint64_t>(drop_every - std::min(c.progress, drop_every), 1));
      const uint64_t ack = AckValue(now);
      c.Seal();
      WSConn::Piece piece;
      AppendFrameHeader(&piece.bytes, kBinary, 4 + n);
      piece.bytes += AckHeader(static_cast<uint32_t>(ack & 0xFFFFFF));
      // The headers go out with the first data bytes, so that they fill a
      // TLS record of their own rather than send a tiny one per message.
      const size_t head = std::min(n, kRecordSize - piece.bytes.size());
      piece.bytes.append(s_.out.data() + c.out_sent, head);
      piece.off = s_.out_acked + c.out_sent + head;
      piece.len = n - head;
      piece.data = true;
      c.piece_bytes += piece.bytes.size() + piece.len;
      c.pieces.push_back(std::move(piece));
      c.out_sent += n;
      s_.last_ack_value = ack;
      s_.last_send = now;
      const uint64_t offset = s_.out_acked + c.out_sent;
      if (offset > s_.out_high) {
        const uint64_t fresh = std::min<uint64_t>(offset - s_.out_high, n);
        s_.out_high = offset;
        c.progress += fresh;
        c.new_sent += fresh;
      }
      if (short_every && c.new_sent >= short_every) {
        log_->Printf("fault: sending a 3-byte message after %d new bytes", c.new_sent);
        AppendFrame(&c.wbuf, kBinary, std::string(3, '\0'));
        stats_->short_messages++;
        c.poisoned = true;
        return;
      }
      if (drop_every && c.progress >= drop_every) return;
    }
    if (s_.target_eof && !c.neg_ack_sent && c.out_sent == s_.out.size()) {
      log_->Printf("target done: sending the negative acknowledgement after %d bytes", s_.out_acked + s_.out.size());
      AppendFrame(&c.wbuf, kBinary, std::string(4, '\xFF'));
      c.neg_ack_sent = true;
    }
    const uint64_t ack = AckValue(now);
    if (ack != s_.last_ack_value &&
        (ack - s_.last_ack_value >= SessionLimits::kAckEvery ||
         now - s_.last_send >= std::chrono::milliseconds(SessionLimits::kAckIdleMS))) {
      AppendFrame(&c.wbuf, kBinary, AckHeader(static_cast<uint32_t>(ack & 0xFFFFFF)));
      s_.last_ack_value = ack;
      s_.last_send = now;
    }
  }

  // MoreToSend reports whether Produce would queue data that is waiting now.
  bool MoreToSend() const {
    const auto& c = *s_.conn;
    return !c.closing && !c.dropping && !c.poisoned && c.out_sent < s_.out.size();
  }

  // CheckDrop starts the fault switch's cut once enough new bytes passed.
  void CheckDrop() {
    auto& c = *s_.conn;
    const uint64_t drop_every = faults_->drop_every.load();
    if (drop_every && !c.dropping && !c.closing && c.progress >= drop_every) {
      log_->Printf("fault: dropping the connection after %d new bytes", c.progress);
      stats_->drops++;
      c.dropping = true;
      c.ending_since = SteadyClock::now();
    }
  }

 private:
  void LogStreamEnd(const char* op, int ssl_error) {
    if (ssl_error == SSL_ERROR_ZERO_RETURN) {
      log_->Printf("client closed the TLS stream");
    } else if (ssl_error == SSL_ERROR_SYSCALL) {
      log_->Printf("%s the TLS stream failed: %s", op, errno ? ErrnoText(errno) : std::string("end of input"));
    } else {
      log_->Printf("%s the TLS stream failed: %s", op, OpenSSLError());
    }
  }

  void ProtocolError(const std::string& why) {
    auto& c = *s_.conn;
    log_->Printf("protocol error from client: %s", why);
    stats_->protocol_errors++;
    AppendCloseFrame(&c.wbuf, 1002, why);
    c.closing = true;
    c.ending_since = SteadyClock::now();
  }

  // ParseFrames handles every whole frame received; false once the connection is closing.
  bool ParseFrames() {
    auto& c = *s_.conn;
    Frame f;
    std::string error;
    while (!c.closing) {
      if (!c.parser.Next(&f, &error)) {
        if (!error.empty()) ProtocolError(error);
        break;
      }
      HandleFrame(f);
    }
    return !c.closing;
  }

  void HandleFrame(const Frame& f) {
    auto& c = *s_.conn;
    switch (f.opcode) {
      case kPing:
        AppendFrame(&c.wbuf, kPong, f.payload);
        return;
      case kPong:
        return;
      case kClose: {
        log_->Printf("client sent a close frame");
        if (f.payload.size() >= 2) {
          AppendFrame(&c.wbuf, kClose, f.payload.substr(0, 2));
        } else {
          AppendFrame(&c.wbuf, kClose, "");
        }
        c.closing = true;
        c.ending_since = SteadyClock::now();
        return;
      }
      case kText:
      case kBinary:
        if (c.in_message) return ProtocolError("message start before final message frame");
        c.in_message = true;
        c.message_binary = f.opcode == kBinary;
        c.header.clear();
        c.header_negative = false;
        break;
      case kContinuation:
        if (!c.in_message) return ProtocolError("continuation after final message frame");
        break;
    }
    if (c.message_binary) MessageBytes(f.payload);
    if (f.fin) {
      c.in_message = false;
      if (c.message_binary && c.header.size() < 4) ProtocolError("message shorter than its 4-byte header");
    }
  }

  void MessageBytes(std::string_view p) {
    auto& c = *s_.conn;
    if (c.header.size() < 4) {
      size_t take = std::min<size_t>(4 - c.header.size(), p.size());
      c.header.append(p.substr(0, take));
      p.remove_prefix(take);
      if (c.header.size() == 4) ApplyHeader();
      if (c.closing) return;
    }
    if (p.empty()) return;
    if (c.header_negative || s_.client_closed) {
      log_->Printf("ignoring %d bytes sent after the client's end", p.size());
      return;
    }
    if (s_.skip > 0) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(s_.skip, p.size()));
      s_.skip -= k;
      p.remove_prefix(k);
    }
    if (p.empty()) return;
    s_.to_target.Append(p.data(), p.size());
    s_.client_recvd += p.size();
    c.progress += p.size();
    if (faults_->ack_delay_ms.load() > 0) {
      auto now = SteadyClock::now();
      if (!s_.recvd_samples.empty() && now - s_.recvd_samples.back().first < std::chrono::milliseconds(1)) {
        s_.recvd_samples.back().second = s_.client_recvd;
      } else {
        s_.recvd_samples.emplace_back(now, s_.client_recvd);
      }
    }
  }

  void ApplyHeader() {
    auto& c = *s_.conn;
    const auto* h = reinterpret_cast<const unsigned char*>(c.header.data());
    if (h[0] & 0x80) {
      c.header_negative = true;
      if (!s_.client_closed) log_->Printf("client ended its stream after %d bytes", s_.client_recvd);
      s_.client_closed = true;
      return;
    }
    const uint32_t ack24 = (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
    const uint32_t delta = (ack24 - static_cast<uint32_t>(s_.out_acked & 0xFFFFFF)) & 0xFFFFFF;
    // Only bytes written count as sent: queued ones are still read from the buffer.
    if (s_.out_acked + delta > c.written_to) {
      return ProtocolError(Sprintf("acknowledgement of %d bytes but only %d sent", delta, c.written_to - s_.out_acked));
    }
    s_.out.Drop(delta);
    s_.out_acked += delta;
    c.out_sent -= delta;
  }

  Session::State& s_;
  Faults* faults_;
  Stats* stats_;
  logutil::LoggerPtr log_;
};

}  // namespace

Session::Session(std::string sid, int target_fd, Faults* faults, Stats* stats, logutil::LoggerPtr logger,
                 std::chrono::seconds idle_timeout)
    : sid_(std::move(sid)),
      faults_(faults),
      stats_(stats),
      logger_(std::move(logger)),
      idle_timeout_(idle_timeout),
      state_(std::make_unique<State>()) {
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  state_->target_fd = target_fd;
  thread_ = std::thread([this] { run(); });
}

Session::~Session() {
  Stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  std::lock_guard<std::mutex> lock(pending_mu_);
  if (pending_) {
    SSL_free(pending_->ssl);
    ::close(pending_->fd);
  }
}

bool Session::Attach(Upgrade& up) {
  {
    std::lock_guard<std::mutex> lock(pending_mu_);
    if (done_) return false;
    attachments_++;
    if (pending_) {  // an older upgrade the loop never took: superseded
      SSL_free(pending_->ssl);
      ::close(pending_->fd);
    }
    pending_ = std::move(up);
  }
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  return true;
}

void Session::Stop() {
  stop_ = true;
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void Session::run() {
  State& s = *state_;
  Loop loop(s, faults_, stats_, logger_);
  while (!stop_) {
    {
      std::optional<Upgrade> up;
      {
        std::lock_guard<std::mutex> lock(pending_mu_);
        up.swap(pending_);
      }
      if (up) loop.Adopt(std::move(*up));
    }
    auto now = SteadyClock::now();
    if (!s.conn) {
      auto limit = s.finished ? std::chrono::duration_cast<std::chrono::seconds>(kLinger) : idle_timeout_;
      if (now - s.idle_since >= limit) {
        logger_->Printf("session ends: %s", s.finished ? "both halves ended" : "no connection within the idle time");
        break;
      }
    }
    if (s.client_closed && s.to_target.size() == 0 && !s.target_write_shut) {
      ::shutdown(s.target_fd, SHUT_WR);
      s.target_write_shut = true;
    }
    WSConn* c = s.conn.get();
    if (c) {
      loop.Produce(now);
      loop.CheckDrop();
      if (!loop.Flush()) {
        logger_->Printf("connection lost while writing");
        loop.CloseConn(false);
        continue;
      }
      // A cut waits for what is queued (data sent before it is the progress
      // the switch promises), reading meanwhile so the client never blocks
      // on us; a client that does not read gets cut after kDropFlush anyway.
      if ((c->closing || c->dropping) && (!c->Pending() || now - c->ending_since >= kDropFlush)) {
        if (c->dropping) ::shutdown(c->fd, SHUT_RDWR);
        loop.CloseConn(c->closing && !c->dropping);
        continue;
      }
    }
    c = s.conn.get();
    const bool read_conn = c && !c->closing && s.to_target.size() < SessionLimits::kToTargetLimit;
    pollfd fds[3] = {{wake_fd_, POLLIN, 0}, {s.target_fd, 0, 0}, {c ? c->fd : -1, 0, 0}};
    if (!s.target_eof && s.out.size() < SessionLimits::kOutLimit) fds[1].events |= POLLIN;
    if (s.to_target.size() > 0) fds[1].events |= POLLOUT;
    if (read_conn) fds[2].events |= POLLIN;
    if (c && c->Pending()) fds[2].events |= POLLOUT;
    // A descriptor with nothing to wait for is left out, so a hang-up on it cannot spin the loop.
    if (fds[1].events == 0) fds[1].fd = -1;
    if (fds[2].events == 0) fds[2].fd = -1;
    // An idle session sleeps until a descriptor, an upgrade or Stop wakes it
    // (every change of state arrives through one of them); timers run only
    // while something is due: the idle or linger limit without a connection,
    // a pending acknowledgement, or the flush before a cut.
    int timeout = -1;
    if (!c) timeout = MillisUntil(now, s.idle_since + (s.finished ? kLinger : idle_timeout_));
    if (c && loop.AckPending(now)) timeout = SessionLimits::kAckIdleMS;
    if (c && (c->dropping || c->closing)) timeout = timeout < 0 ? 100 : std::min(timeout, 100);
    if (read_conn && SSL_has_pending(c->ssl)) timeout = 0;
    // Everything queued went out and more is waiting: produce again without sleeping.
    if (c && !c->Pending() && loop.MoreToSend()) timeout = 0;
    if (::poll(fds, 3, timeout) < 0 && errno != EINTR) {
      logger_->Printf("poll failed: %s", ErrnoText(errno));
      break;
    }
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      (void)!::read(wake_fd_, &v, sizeof v);
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) loop.ReadTarget();
    if (s.to_target.size() > 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) loop.WriteTarget();
    if (read_conn && ((fds[2].revents & (POLLIN | POLLHUP | POLLERR)) || SSL_has_pending(c->ssl))) {
      if (!loop.ReadConn()) {
        logger_->Printf("connection ended by the client or the network");
        loop.CloseConn(false);
        continue;
      }
    }
    if (s.conn) loop.CheckDrop();
  }
  if (s.conn) loop.CloseConn(false);
  ::close(s.target_fd);
  logger_->Printf("session closed: received %d bytes, sent %d bytes (acknowledged %d)", s.client_recvd,
                  s.out_acked + s.out.size(), s.out_acked);
  std::lock_guard<std::mutex> lock(pending_mu_);
  done_ = true;
  if (pending_) {  // handed over while the loop was ending: refuse it by closing
    SSL_free(pending_->ssl);
    ::close(pending_->fd);
    pending_.reset();
  }
}

}  // namespace ostra::devrelay

// The tunnel's tasks: the local reading task and handleClient, the relay-side
// task handleServer that owns the counters and the outgoing buffer, and one
// connReader per WebSocket connection.
#include "internal/websockets/tunnel.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <thread>

#include "internal/base/format.h"
#include "internal/websockets/duration.h"

namespace ostra::websockets {

const Error ErrServerClosed = NewError("Server has closed its side of connection");

namespace {

constexpr auto kTick = std::chrono::seconds(1);
// kIncomingPiece (tunnel.h) is larger than the WebSocket read buffer (so
// reads bypass it) and below the allocator's mmap threshold.
constexpr auto kStatsPeriod = std::chrono::minutes(1);
constexpr uint8_t kNegativeAck[4] = {0xFF, 0xFF, 0xFF, 0xFF};

class ConnAdapter final : public Conn {
 public:
  explicit ConnAdapter(std::shared_ptr<websocket::Conn> c) : c_(std::move(c)) {}
  Error Close() override { return c_->Close(); }
  websocket::NextReaderResult NextReader() override { return c_->NextReader(); }
  Result<std::shared_ptr<websocket::WriteCloser>> NextWriter(int type) override { return c_->NextWriter(type); }
  Error CloseWrite() override { return c_->UnderlyingStream()->CloseWrite(); }

 private:
  std::shared_ptr<websocket::Conn> c_;
};

// BufferPool keeps freed buffers of one size for reuse, so that the bulk
// path neither asks the allocator for fresh pages nor returns them to the
// system between messages (buffers are freed on another task than the one
// that took them).
class BufferPool {
 public:
  BufferPool(size_t size, size_t keep) : size_(size), keep_(keep) {}
  std::unique_ptr<uint8_t[]> Get() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return std::make_unique_for_overwrite<uint8_t[]>(size_);
  }
  void Put(std::unique_ptr<uint8_t[]> b) {
    if (!b) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.size() < keep_) free_.push_back(std::move(b));
  }
  size_t size() const { return size_; }

 private:
  const size_t size_;
  const size_t keep_;
  std::mutex mu_;  // guards free_
  std::vector<std::unique_ptr<uint8_t[]>> free_;
};

// The process-wide pools (never destroyed: tasks may outlive static destruction).
BufferPool& LocalReadPool() {
  static auto* pool = new BufferPool(kLocalReadSize, 256);
  return *pool;
}
BufferPool& IncomingPool() {
  static auto* pool = new BufferPool(kIncomingPiece, 64);
  return *pool;
}

void PutAck(uint8_t out[4], uint64_t count) {
  out[0] = 0;
  out[1] = static_cast<uint8_t>(count >> 16);
  out[2] = static_cast<uint8_t>(count >> 8);
  out[3] = static_cast<uint8_t>(count);
}

}  // namespace

std::shared_ptr<Conn> WrapConn(std::shared_ptr<websocket::Conn> conn) {
  return std::make_shared<ConnAdapter>(std::move(conn));
}

// Chunk is one buffer of stream bytes, allocated without zero-filling.
struct Tunnel::Chunk {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
};

struct Tunnel::proxyMessage {
  std::vector<Chunk> reader;  // payload of a data message, in pieces
  int32_t ack = 0;            // the message's acknowledgement header
  bool reconnect = false;
  Error err;
  uint64_t gen = 0;           // which connReader sent it
  bool continued = false;     // more payload of the previous message (its header already applied)
};

struct Tunnel::writeResult {
  Chunk buf;
  Error err;
};

// OutBuffer holds the local bytes not yet acknowledged by the relay, as the
// chunks they were read in: first the ones sent, then the ones not yet sent.
class Tunnel::OutBuffer {
 public:
  size_t Len() const { return size_; }
  void Append(Chunk c) {
    size_ += c.size;
    chunks_.push_back(std::move(c));
  }
  // Discard drops up to n bytes from the front; returns the count dropped.
  size_t Discard(size_t n) {
    size_t dropped = 0;
    while (dropped < n && !chunks_.empty()) {
      Chunk& front = chunks_.front();
      size_t k = std::min(n - dropped, front.size - head_);
      head_ += k;
      dropped += k;
      if (head_ == front.size) {
        LocalReadPool().Put(std::move(front.data));  // every chunk here came from a local read
        chunks_.pop_front();
        head_ = 0;
      }
    }
    size_ -= dropped;
    return dropped;
  }
  // WriteFrom writes the bytes from position pos to the end; returns the count written and the error.
  websocket::IOResult WriteFrom(size_t pos, websocket::Writer& w) const {
    size_t written = 0;
    size_t skip = pos + head_;
    for (const Chunk& c : chunks_) {
      if (skip >= c.size) {
        skip -= c.size;
        continue;
      }
      websocket::IOResult r = w.Write(c.data.get() + skip, c.size - skip);
      written += r.n;
      if (r.err) return {written, r.err};
      skip = 0;
    }
    return {written, Error()};
  }

 private:
  std::deque<Chunk> chunks_;
  size_t head_ = 0;  // bytes of chunks_.front() already dropped
  size_t size_ = 0;
};

Tunnel::Tunnel(logutil::LoggerPtr logger, TunnelOptions options)
    : wsWriteBuf(MakeChan<std::vector<Chunk>>(0)),
      ctx_(Context::WithCancel(Context::Background())),
      logger_(std::move(logger)),
      clock_(options.clock ? options.clock : &RealClock()),
      options_(std::move(options)),
      messages_(MakeChan<proxyMessage>(0)) {}

Tunnel::~Tunnel() {
  ctx_.Cancel();
  closeCurrentConn();
  stopConnReader();
}

std::shared_ptr<Tunnel> Tunnel::NewTunnel(logutil::LoggerPtr logger, TunnelOptions options) {
  return std::shared_ptr<Tunnel>(new Tunnel(std::move(logger), std::move(options)));
}

void Tunnel::SetPingInterval(Duration interval) { ping_interval_ = interval; }

Error Tunnel::Dial(const std::string& url, const websocket::Header& headers, const std::string& sid) {
  return dial(url, headers, sid, 0, 0);
}

void Tunnel::Cancel() { ctx_.Cancel(); }

std::shared_ptr<Conn> Tunnel::currentConn() {
  std::lock_guard<std::mutex> lock(conn_mu_);
  return Conn_;
}

void Tunnel::closeCurrentConn() {
  if (auto c = currentConn()) (void)c->Close();
}

void Tunnel::setEndReason(const Error& err) {
  std::lock_guard<std::mutex> lock(end_mu_);
  if (!end_reason_) end_reason_ = err;
}

Error Tunnel::Start(std::shared_ptr<BidirectionalPipe> pipe) {
  if (started_.exchange(true)) return NewError("tunnel already started");
  if (!currentConn()) return NewError("tunnel not connected");
  logger_->Printf("Starting tunnel...");
  ReaderWriter = std::move(pipe);
  std::thread server([this] {
    if (Error err = handleServer()) setEndReason(err);
  });
  handleClient();
  server.join();
  closeCurrentConn();
  stopConnReader();
  (void)ReaderWriter->Close();
  logger_->Printf("Shutting down tunnel.");
  if (!end_reason_ && !(client_closed_.load() && server_closed_.load())) setEndReason(ctx_.Err());
  std::lock_guard<std::mutex> lock(end_mu_);
  return end_reason_;
}

// ---- The local side ----

void Tunnel::readLocal(const ChanPtr<writeResult>& reads) {
  for (;;) {
    Chunk c{LocalReadPool().Get(), 0};
    websocket::IOResult r = ReaderWriter->Read(c.data.get(), kLocalReadSize);
    c.size = r.n;
    // A read of no bytes and no error is end of input too: nothing may follow it.
    bool last = r.err || r.n == 0;
    writeResult res{std::move(c), r.err};
    std::optional<Unit> done;
    if (Select({OnSend(reads, &res), OnRecv(ctx_.Done(), &done)}).index != 0) return;
    if (last) {
      logger_->Printf("error != nil. Stopping handleClient Poll\n");
      return;
    }
  }
}

void Tunnel::handleClient() {
  auto reads = MakeChan<writeResult>(kLocalReadQueue);
  std::thread reader([this, reads] { readLocal(reads); });
  std::optional<writeResult> pending;  // a read result taken while batching, not yet handled
  while (!(server_closed_.load() && client_closed_.load())) {
    std::optional<writeResult> res = std::move(pending);
    pending.reset();
    std::optional<Unit> done;
    if (!res && (Select({OnRecv(reads, &res), OnRecv(ctx_.Done(), &done)}).index != 0 || !res)) {
      logger_->Printf("Interrupt received. Shutting down handleClient cleanly");
      (void)ReaderWriter->Close();
      break;
    }
    if (res->err && res->err != websocket::ErrEOF) {
      logger_->Printf("Error reading from stdin: %s\n", res->err);
      setEndReason(res->err);
      if (auto c = currentConn()) {
        if (Error err = c->Close()) logger_->Printf("Error trying to close connection: %s\n", err);
      }
      ctx_.Cancel();
      break;
    }
    // Under load several reads wait in the queue: they go over together, so
    // that the relay side sends them as one message.
    std::vector<Chunk> batch;
    size_t total = res->buf.size;
    bool ended = res->err || res->buf.size == 0;
    if (res->buf.size > 0) batch.push_back(std::move(res->buf));
    while (!ended && total < kLocalBatchBytes) {
      std::optional<writeResult> more = reads->TryRecv();
      if (!more) break;
      if (more->err && more->err != websocket::ErrEOF) {
        pending = std::move(more);
        break;
      }
      total += more->buf.size;
      ended = more->err || more->buf.size == 0;
      if (more->buf.size > 0) batch.push_back(std::move(more->buf));
    }
    if (ended) batch.push_back(Chunk{});  // the local end of input
    if (Select({OnSend(wsWriteBuf, &batch), OnRecv(ctx_.Done(), &done)}).index != 0) {
      logger_->Printf("Interrupt received while writing.  Shutting down cleanly");
      (void)ReaderWriter->Close();
      break;
    }
  }
  // The reading task has ended at end of input, or ends now that the token is
  // cancelled or the endpoint's reading direction closed. The token is left
  // to handleServer, which may still be draining the connection.
  (void)ReaderWriter->CloseRead();
  reader.join();
}

// ---- The relay side ----

void Tunnel::startConnReader(std::shared_ptr<Conn> conn) {
  stopConnReader();
  uint64_t gen = ++reader_gen_;
  noteArrival();  // a fresh connection starts with a full allowance of silence
  Context stop = Context::WithCancel(ctx_);
  std::lock_guard<std::mutex> lock(reader_mu_);
  reader_stop_ = stop;
  reader_tasks_.fetch_add(1);
  reader_ = std::thread([this, conn = std::move(conn), gen, stop] { connReader(conn, gen, stop); });
}

// stopConnReader ends and joins the current connReader; its connection must
// be closed already (or closing), so that its read returns.
void Tunnel::stopConnReader() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(reader_mu_);
    if (reader_stop_) reader_stop_->Cancel();
    reader_stop_.reset();
    t = std::move(reader_);
  }
  if (t.joinable()) {
    t.join();
    reader_tasks_.fetch_sub(1);
  }
}

void Tunnel::noteArrival() {
  last_arrival_.store(clock_->Now().time_since_epoch().count(), std::memory_order_relaxed);
}

void Tunnel::connReader(std::shared_ptr<Conn> conn, uint64_t gen, Context stop) {
  auto hand_over = [&](proxyMessage msg) {
    msg.gen = gen;
    std::optional<Unit> done;
    if (Select({OnSend(messages_, &msg), OnRecv(stop.Done(), &done)}).index == 0) return true;
    logger_->Printf("tunnel closed, exiting connReader\n");
    return false;
  };
  for (;;) {
    websocket::NextReaderResult next = conn->NextReader();
    if (next.err) {
      logger_->Printf("connReader NextReader() returned an error: %s\n", next.err);
      hand_over(proxyMessage{{}, 0, true, next.err, 0});
      return;
    }
    noteArrival();
    if (next.type != websocket::kBinaryMessage) {
      logger_->Printf("Skpping non-binary frame type: %d\n", next.type);
      continue;
    }
    uint8_t header[4];
    websocket::IOResult got = websocket::ReadFull(*next.reader, header, 4);
    if (got.err) {
      logger_->Printf("Error reading ack from message: %s. %d bytes read.\n", got.err, got.n);
      hand_over(proxyMessage{{}, 0, true, got.err, 0});
      return;
    }
    int32_t ack = static_cast<int32_t>((uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                                       (uint32_t{header[2]} << 8) | uint32_t{header[3]});
    if (header[0] & 0x80) {
      logger_->Printf("Negative ack received: %d. Server has closed.\n", ack);
      // Reading goes on: the relay still acknowledges the local side's data.
      if (!hand_over(proxyMessage{{}, ack, false, ErrServerClosed, 0})) return;
      continue;
    }
    // The payload goes on in batches of at most kIncomingBatchPieces pieces
    // of a fixed size, so that a message of any size needs only a bounded
    // amount of memory; the header travels with the first batch.
    std::vector<Chunk> payload;
    bool first = true;
    for (;;) {
      if (payload.empty() || payload.back().size == kIncomingPiece) {
        if (payload.size() == kIncomingBatchPieces) {
          if (!hand_over(proxyMessage{std::move(payload), ack, false, Error(), 0, !first})) return;
          payload.clear();
          first = false;
        }
        payload.push_back(Chunk{IncomingPool().Get(), 0});
      }
      Chunk& piece = payload.back();
      websocket::IOResult r = next.reader->Read(piece.data.get() + piece.size, kIncomingPiece - piece.size);
      piece.size += r.n;
      if (r.n > 0) noteArrival();
      if (r.err == websocket::ErrEOF) break;
      if (r.err) {
        // What arrived before the failure has been handed on; the relay
        // resends from the count the local side received.
        logger_->Printf("connReader NextReader() returned an error: %s\n", r.err);
        hand_over(proxyMessage{{}, 0, true, r.err, 0});
        return;
      }
    }
    if (!payload.empty() && payload.back().size == 0) payload.pop_back();
    if (!hand_over(proxyMessage{std::move(payload), ack, false, Error(), 0, !first})) return;
  }
}

void Tunnel::wsWrite(OutBuffer& buf, int64_t& unacked_sent, uint64_t bytes_received) {
  if (buf.Len() <= static_cast<size_t>(unacked_sent)) return;
  std::shared_ptr<Conn> conn = currentConn();
  Result<std::shared_ptr<websocket::WriteCloser>> w = conn->NextWriter(websocket::kBinaryMessage);
  if (!w.ok()) {
    logger_->Printf("Error getting writer from connection %s\n", w.error());
    return;
  }
  uint8_t header[4];
  PutAck(header, bytes_received);
  if (websocket::IOResult r = w.value()->Write(header, 4); r.err) {
    logger_->Printf("Error writing ack to server: %s\n", r.err);
    return;
  }
  websocket::IOResult r = buf.WriteFrom(static_cast<size_t>(unacked_sent), *w.value());
  if (r.err) {
    logger_->Printf("Error writing data to server: %s\n", r.err);
    return;
  }
  // The message counts as sent only once its final frame is out.
  if (Error err = w.value()->Close()) {
    logger_->Printf("Error writing data to server: %s\n", err);
    return;
  }
  unacked_sent += static_cast<int64_t>(r.n);
}

// sendControlAck sends a message of just the 4-byte header.
static void SendHeaderOnly(Conn& conn, const uint8_t header[4], const logutil::LoggerPtr& logger) {
  Result<std::shared_ptr<websocket::WriteCloser>> w = conn.NextWriter(websocket::kBinaryMessage);
  if (!w.ok()) {
    logger->Printf("Error getting writer from connection %s\n", w.error());
    return;
  }
  if (websocket::IOResult r = w.value()->Write(header, 4); r.err) {
    logger->Printf("Error writing ack to server: %s\n", r.err);
    return;
  }
  if (Error err = w.value()->Close()) logger->Printf("Error writing ack to server: %s\n", err);
}

void Tunnel::sendEmptyAck(uint64_t count) {
  uint8_t header[4];
  PutAck(header, count);
  SendHeaderOnly(*currentConn(), header, logger_);
}

Error Tunnel::handleServer() {
  OutBuffer buf;
  uint64_t acked_sent = 0;
  int64_t unacked_sent = 0;
  uint64_t bytes_received = 0;
  uint64_t last_ack_sent = 0;
  TimePoint last_traffic = clock_->Now();
  TimePoint next_stats{};
  bool taking = true;

  startConnReader(currentConn());
  logger_->Printf("Checking for pings every %v", FormatDuration(ping_interval_));
  ChanPtr<TimePoint> tick = clock_->After(kTick);
  Error reason;
  auto exit_with = [&](Error err) {
    ctx_.Cancel();
    closeCurrentConn();  // ends the current connReader
    return err;
  };
  // takeHeld moves held local chunks into the outgoing buffer while flow
  // control allows (the buffer stays below 2^24 bytes, so acknowledgements
  // stay unambiguous), sends them as one message, and handles the local end
  // of input once everything before it is in. True: the tunnel is to end.
  // sent_end is the stream position after the last byte ever handed to a
  // connection, this one or an abandoned one, even by a write that failed
  // part way: the relay may acknowledge up to there.
  uint64_t sent_end = 0;
  auto send_buffered = [&] {
    sent_end = std::max(sent_end, acked_sent + buf.Len());
    wsWrite(buf, unacked_sent, bytes_received);
  };
  std::deque<Chunk> held;
  std::optional<TimePoint> last_overack;  // clock time of the last re-dial for an over-acknowledgement
  auto take_held = [&]() -> bool {
    TimePoint noted = clock_->Now();
    bool appended = false;
    while (!held.empty() && held.front().size > 0 && buf.Len() < kFlowControlHigh) {
      buf.Append(std::move(held.front()));
      held.pop_front();
      appended = true;
    }
    if (appended) {
      send_buffered();
      last_traffic = noted;
      last_ack_sent = bytes_received;
    }
    taking = buf.Len() < kFlowControlHigh;
    if (held.empty() || held.front().size > 0) return false;
    held.clear();
    logger_->Printf("handleClient reached EOF, setting clientClosed");
    client_closed_.store(true);
    if (server_closed_.load()) {
      logger_->Printf("handleClient is done and server is already closed, no need to negative ack. Exiting handleServer");
      return true;
    }
    logger_->Printf("handleServer sending off negative ack");
    SendHeaderOnly(*currentConn(), kNegativeAck, logger_);
    return false;
  };
  // finish ends a tunnel whose halves have both ended: the sending direction
  // is closed and the connection drained until the relay closes it (bounded),
  // so that no byte still unread by the relay is lost to a reset.
  auto finish = [&]() {
    (void)currentConn()->CloseWrite();
    auto limit = RealClock().After(kLingerOnEnd);
    for (;;) {
      std::optional<proxyMessage> m;
      std::optional<TimePoint> expired;
      std::optional<Unit> done;
      Selected sel = Select({OnRecv(messages_, &m), OnRecv(limit, &expired), OnRecv(ctx_.Done(), &done)});
      if (sel.index != 0 || !m || (m->gen == reader_gen_ && (m->reconnect || (m->err && m->err != ErrServerClosed)))) {
        break;
      }
    }
    return exit_with(Error());
  };
  // reconnectNow abandons the current connection, ends its reading task and
  // dials again with the counters.
  auto reconnect_now = [&]() -> Error {
    closeCurrentConn();
    stopConnReader();
    if (Error err = reconnect(acked_sent, bytes_received)) {
      logger_->Printf("handleServer Error reconnecting to server: %s\n", err);
      return err;
    }
    // Everything the relay has not acknowledged goes out again from "pos";
    // the relay drops what it already has.
    unacked_sent = 0;
    send_buffered();
    last_ack_sent = bytes_received;
    // The local half's end may have been lost with the old connection.
    if (client_closed_.load()) SendHeaderOnly(*currentConn(), kNegativeAck, logger_);
    startConnReader(currentConn());
    return Error();
  };

  for (;;) {
    TimePoint now = clock_->Now();
    if (now > next_stats) {
      logger_->Printf("ackedSent=%d, unackedSent=%d, bytesReceived=%d, lastAckSent=%d\n", acked_sent, unacked_sent,
                      bytes_received, last_ack_sent);
      auto since_epoch = std::chrono::duration_cast<std::chrono::minutes>((now + kStatsPeriod).time_since_epoch());
      next_stats = TimePoint(since_epoch);
    }
    std::optional<proxyMessage> msg;
    std::optional<std::vector<Chunk>> local;
    std::optional<TimePoint> tick_time;
    std::optional<Unit> done;
    bool take_local = taking && held.empty() && !client_closed_.load();
    Selected sel = Select({OnRecv(messages_, &msg), take_local ? OnRecv(wsWriteBuf, &local) : SelectCase{},
                           OnRecv(tick, &tick_time), OnRecv(ctx_.Done(), &done)});
    switch (sel.index) {
      case 3:
        logger_->Printf("Interrupt received. Shutting down handleServer cleanly");
        return exit_with(Error());
      case 1: {
        if (!local) return exit_with(Error());
        for (Chunk& c : *local) held.push_back(std::move(c));
        if (take_held()) return finish();
        break;
      }
      case 2: {
        TimePoint t = tick_time.value_or(clock_->Now());
        // The next tick is armed once this one is handled, pings included.
        struct Rearm {
          Tunnel* self;
          ChanPtr<TimePoint>& tick;
          ~Rearm() { tick = self->clock_->After(kTick); }
        } rearm{this, tick};
        if (ping_interval_ == Duration::zero()) break;
        // Pings are answered: a connection that has brought nothing for a few
        // ping intervals is dead (a silent relay, a lost path) and is dialled again.
        TimePoint arrived{TimePoint::duration(last_arrival_.load(std::memory_order_relaxed))};
        Duration silent = std::chrono::duration_cast<Duration>(t - arrived);
        if (silent >= kDeadAfterPings * ping_interval_) {
          logger_->Printf("handleServer nothing received in %s, the connection is dead. Reconnecting.\n",
                          FormatDuration(silent));
          if (Error err = reconnect_now()) return exit_with(err);
          last_traffic = clock_->Now();
          break;
        }
        if (t - last_traffic < ping_interval_) break;
        logger_->Printf("handleServer no traffic in %s.  Generating a ping.\n",
                        FormatDuration(std::chrono::duration_cast<Duration>(t - last_traffic)));
        Result<std::shared_ptr<websocket::WriteCloser>> w = currentConn()->NextWriter(websocket::kPingMessage);
        if (!w.ok()) {
          logger_->Printf("handleServer error getting ping writer: %v", w.error());
          return exit_with(w.error());
        }
        if (Error err = w.value()->Close()) logger_->Printf("Error writing ping message: %v", err);
        last_traffic = t;
        break;
      }
      case 0: {
        if (!msg || msg->gen != reader_gen_) break;  // from an abandoned connection
        if (msg->reconnect) {
          logger_->Printf("handleServer got reconnect request.\n");
          // One half may have ended; the other still needs the relay.
          if (Error err = reconnect_now()) return exit_with(err);
          break;
        }
        if (msg->err == ErrServerClosed) {
          if (server_closed_.load()) break;  // repeated after a re-dial
          logger_->Printf("handleServer setting serverClosed to true.\n");
          server_closed_.store(true);
          if (client_closed_.load()) {
            logger_->Printf("handleClient is already done, so handleServer will exit");
            return finish();
          }
          (void)ReaderWriter->CloseWrite();
          logger_->Printf("handleServer called CloseWrite to tell client that the server closed");
          break;
        }
        if (msg->err) {
          logger_->Printf("handleServer got unactionable error from connReader %s\n, exiting", msg->err);
          return exit_with(msg->err);
        }
        uint64_t delta = ((static_cast<uint64_t>(msg->ack) & 0xFFFFFF) - (acked_sent & 0xFFFFFF)) & 0xFFFFFF;
        if (msg->continued) delta = 0;  // the header came with the message's first batch
        if (delta > static_cast<uint64_t>(unacked_sent)) {
          logger_->Printf(
              "handleServer Got a larger ack delta than unacked bytes in my buffer. delta=%d, unackedSent=%d\n",
              delta, unacked_sent);
        }
        // Bytes sent on an abandoned connection may be acknowledged before
        // they are sent again on this one; beyond them lies an over-acknowledgement.
        if (acked_sent + delta > sent_end) {
          // The relay claims bytes it was never sent: the connection is not to
          // be trusted. Its payload is dropped; the relay resends it from "ack".
          // A relay that does it again soon after gets the growing back-off of
          // a failing dial instead of a re-dial every 0.2 s.
          TimePoint fault_time = clock_->Now();
          if (last_overack && fault_time - *last_overack < kRepeatedFaultWindow) {
            backoff_ms_ = std::max<int64_t>(0, last_pause_ms_ - 100);
          }
          if (Error err = reconnect_now()) return exit_with(err);
          last_overack = fault_time;
          break;
        }
        buf.Discard(static_cast<size_t>(delta));
        // The counters first: sending the held data below starts at unacked_sent.
        unacked_sent = std::max<int64_t>(0, unacked_sent - static_cast<int64_t>(delta));
        acked_sent += delta;
        acked_sent_.store(acked_sent, std::memory_order_relaxed);
        if (!taking && buf.Len() <= kFlowControlLow) {
          taking = true;
          if (!held.empty() && take_held()) return finish();
        }
        if (!msg->reader.empty() && server_closed_.load()) {
          logger_->Printf("handleServer dropping a message of %d pieces received after the relay ended its half\n",
                          msg->reader.size());
          msg->reader.clear();
        }
        for (Chunk& piece : msg->reader) {
          websocket::IOResult w = ReaderWriter->Write(piece.data.get(), piece.size);
          IncomingPool().Put(std::move(piece.data));
          if (w.err) {
            logger_->Printf("handleServer Error writing from proxy to Writer: %s\n", w.err);
            return exit_with(w.err);
          }
          bytes_received += w.n;
        }
        bytes_received_.store(bytes_received, std::memory_order_relaxed);
        if (bytes_received - last_ack_sent > kEmptyAckThreshold) {
          sendEmptyAck(bytes_received);
          last_ack_sent = bytes_received;
        }
        break;
      }
    }
  }
}

}  // namespace ostra::websockets

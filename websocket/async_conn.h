// A WebSocket client connection driven by an event loop: the opening
// handshake (the same request and answer checks as Dial), an incremental
// frame reader that hands payload on in bounded pieces straight from the
// loop's read buffer, and messages sent as one TLS write each from the
// caller's buffer, which has room in front for the frame header.
//
// Ping, pong and close are handled as the blocking client handles them: a
// ping is answered with a pong, a close is answered with a close of the same
// code and ends the connection with a CloseError, protocol errors send close
// 1002 and end it. Frames this side writes carry no masking key.
//
// Memory: an idle connection holds its TLS connection (whose buffers OpenSSL
// gives back), at most one partial frame header and one partial control
// payload; bytes to send are held only until written.
//
// Everything but Cancel runs on the loop thread; the connection is destroyed
// there too. A callback may destroy the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/evloop/loop.h"
#include "websocket/async_stream.h"
#include "websocket/websocket.h"

namespace ostra::websocket {

// MessageBuffer is an outgoing message: payload bytes with headroom in front
// for the frame header, so the payload is written where it was filled.
class MessageBuffer {
 public:
  // Headroom: the largest header of an unmasked frame (2 + 8 bytes).
  static constexpr size_t kHeadroom = 10;
  explicit MessageBuffer(size_t capacity)
      : data_(new uint8_t[kHeadroom + capacity]), capacity_(capacity) {}
  uint8_t* Payload() { return data_.get() + kHeadroom; }
  const uint8_t* Payload() const { return data_.get() + kHeadroom; }
  size_t Capacity() const { return capacity_; }
  size_t Size() const { return size_; }
  // Resize sets how many payload bytes are filled (at most Capacity()).
  void Resize(size_t n) { size_ = n < capacity_ ? n : capacity_; }
  // Frame writes the header for `b0` in front of the payload and returns
  // where the frame starts and its length.
  std::pair<const uint8_t*, size_t> Frame(uint8_t b0);

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t capacity_;
  size_t size_ = 0;
};

// AsyncDialer holds the settings of a dial on the loop.
struct AsyncDialer {
  TLSConfig tls;
  // Bounds the TCP connect, the TLS handshake and the upgrade together (0: no limit).
  std::chrono::nanoseconds handshake_timeout{0};
  // Largest message in bytes (0: no limit); a longer one is refused with close 1009.
  int64_t read_limit = 0;
  // TakeSpare, when set, may return an open TLS stream to host_port made
  // ahead of time with the same settings (on this loop); the dial then only
  // upgrades it. A spare that fails before any answer arrives (the server
  // closed it meanwhile) is replaced by a fresh connection within the dial.
  std::function<std::unique_ptr<AsyncTLSStream>(const std::string& host_port, const TLSConfig& config)> take_spare;
};

// AsyncHandlers receive what the connection reads; all run on the loop.
struct AsyncHandlers {
  // A piece of a text or binary message's payload (at most kReadChunk
  // bytes, valid only during the call); `last` marks the message's end.
  std::function<void(int type, const uint8_t* data, size_t n, bool last)> on_data;
  // A pong arrived.
  std::function<void(std::string_view payload)> on_pong;
  // Everything queued has been written (after a Send that had to wait).
  std::function<void()> on_drained;
  // The connection ended: a CloseError after the peer's close (or 1006,
  // "unexpected EOF", when the stream ended mid-way), else the failure.
  // Runs once; nothing else runs after it.
  std::function<void(Error err)> on_end;
};

class AsyncConn {
 public:
  // Bytes read from the TLS stream at a time (several records when they are
  // there); payload pieces are at most this.
  static constexpr size_t kReadChunk = 65536;
  // Reads per turn of the loop, at most, so that one busy connection does
  // not hold up the others.
  static constexpr int kReadsPerTurn = 2;

  using DialDone = std::function<void(Error err, std::optional<Response> response)>;
  // Dial connects to a "wss://" URL with the caller's extra header fields and
  // upgrades. `done` runs once on the loop: without an error the connection
  // is open and reading (handlers set before Dial returns apply). The
  // response is given whenever one was read. Past the timeout the error
  // wraps ErrTimeout; after Cancel it wraps ErrInterrupted.
  static std::unique_ptr<AsyncConn> Dial(evloop::Loop& loop, const AsyncDialer& dialer, const std::string& url,
                                         const Header& request_header, AsyncHandlers handlers, DialDone done);
  ~AsyncConn();
  AsyncConn(const AsyncConn&) = delete;
  AsyncConn& operator=(const AsyncConn&) = delete;

  // Cancel ends a dial in progress (any thread, while the connection exists).
  void Cancel() { Canceller()(); }
  // Canceller returns a Cancel that any thread may call at any time, also
  // after the connection is gone (then it does nothing). Taken on the loop.
  std::function<void()> Canceller();

  // Send queues one whole message (text or binary) and writes as much as the
  // socket takes now. The buffer is kept until its bytes are written; the
  // caller may keep its own reference but must not change it meanwhile.
  Error Send(int type, std::shared_ptr<MessageBuffer> msg);
  // SendControl queues a ping, pong or close frame (payload at most 125 bytes).
  Error SendControl(int type, std::string_view payload);
  // PendingBytes counts bytes queued but not yet written.
  size_t PendingBytes() const { return pending_bytes_; }
  // PauseReading stops (and ResumeReading restarts) reading from the socket,
  // for flow control.
  void PauseReading();
  void ResumeReading();
  // Close releases the connection at once, without a close frame; on_end does not run.
  void Close();
  AsyncTLSStream* Stream() { return stream_.get(); }

 private:
  enum class State { kDialing, kOpen, kEnded };
  struct Pending {
    std::shared_ptr<MessageBuffer> msg;  // data message, or
    std::string control;                 // a whole control frame
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t done = 0;
  };
  AsyncConn(evloop::Loop& loop, AsyncHandlers handlers)
      : loop_(loop), h_(std::make_shared<const AsyncHandlers>(std::move(handlers))) {}
  void OnTLSOpen(Error err);
  void OnReadable();
  void OnWritable();
  void ReadHandshake();
  void DialFailed(Error err, std::optional<Response> response);
  // DialFresh opens a TLS connection of the dial's own.
  void DialFresh();
  // Feed parses bytes; false when the connection ended (it may be gone).
  bool Feed(const uint8_t* p, size_t n);
  bool FrameHeaderDone();
  bool ControlFrameDone();
  bool ProtocolError(const std::string& message);
  void End(Error err);
  Error Flush();
  Error Queue(Pending p);

  evloop::Loop& loop_;
  std::shared_ptr<const AsyncHandlers> h_;  // shared: a running handler outlives a connection it destroys
  DialDone done_;
  std::unique_ptr<AsyncTLSStream> stream_;
  State state_ = State::kDialing;
  int64_t read_limit_ = 0;
  std::string key_;                  // the dial's challenge key
  std::string request_;              // the request while it is being written
  std::string request_copy_;         // the request again, for a dial that leaves a failed spare
  std::string host_port_;            // where the dial goes
  TLSConfig tls_;                    // the dial's TLS settings
  evloop::Clock::time_point deadline_{};
  bool on_spare_ = false;            // the dial runs on a spare connection
  std::string head_;                 // the response head while it arrives
  std::unique_ptr<evloop::Timer> dial_timer_;  // bounds the upgrade
  evloop::Clock::time_point upgrade_deadline_{};

  // Frame reader state.
  uint8_t hdr_[14];
  size_t hdr_have_ = 0;
  size_t hdr_need_ = 2;
  int frame_type_ = 0;
  bool frame_final_ = false;
  bool frame_masked_ = false;
  uint8_t mask_key_[4] = {0, 0, 0, 0};
  size_t mask_pos_ = 0;
  uint64_t frame_left_ = 0;
  bool message_final_ = true;    // no message is open
  int message_type_ = 0;
  int64_t message_length_ = 0;
  std::string control_;          // control payload while it arrives (<= 125 bytes)
  bool reading_paused_ = false;
  std::string held_;             // bytes behind the response head, while reading is paused

  // Write state.
  std::deque<Pending> queue_;
  size_t pending_bytes_ = 0;
  bool close_sent_ = false;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // expires with the connection
};

}  // namespace ostra::websocket

// A non-blocking TLS client stream driven by an event loop: the TCP connect
// and the TLS handshake run as steps on the loop within one deadline and can
// be cancelled from any thread; afterwards reads and writes are attempted
// when the socket is ready, whichever direction OpenSSL waits for.
//
// The stream uses the same process-wide client context and session cache as
// the blocking TLS stream (stream.h), with the same SNI and certificate
// checks. OpenSSL gives an idle connection's buffers back (the shared
// context sets SSL_MODE_RELEASE_BUFFERS); the stream holds none of its own.
//
// Everything but Cancel runs on the loop thread, and the stream is destroyed
// there too.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/evloop/connect.h"
#include "internal/evloop/loop.h"
#include "websocket/io.h"
#include "websocket/stream.h"

namespace ostra::websocket {

// ErrWouldBlock: the operation has to wait for the socket ("operation would block").
extern const Error ErrWouldBlock;

class AsyncTLSStream {
 public:
  using DialDone = std::function<void(Error err)>;
  // Dial connects to host_port and runs the client handshake, checking the
  // certificate against `host` (or config.server_name). `done` runs once on
  // the loop: without an error the stream is open. Past the deadline the
  // error wraps ErrTimeout; after Cancel it wraps ErrInterrupted.
  static std::unique_ptr<AsyncTLSStream> Dial(evloop::Loop& loop, const std::string& host_port,
                                              const TLSConfig& config, const std::string& host,
                                              evloop::Clock::time_point deadline, DialDone done);
  ~AsyncTLSStream();
  AsyncTLSStream(const AsyncTLSStream&) = delete;
  AsyncTLSStream& operator=(const AsyncTLSStream&) = delete;

  // Cancel ends a dial in progress (any thread, while the stream exists);
  // no effect once the dial ended.
  void Cancel() { Canceller()(); }
  // Canceller returns a Cancel that any thread may call at any time, also
  // after the stream is gone (then it does nothing). Taken on the loop.
  std::function<void()> Canceller();

  // SetCallbacks names what runs when reading may go on (wanted with
  // WantRead) and when a write that returned ErrWouldBlock may be retried.
  // A callback may destroy the stream.
  void SetCallbacks(std::function<void()> on_readable, std::function<void()> on_writable);
  // WantRead switches the readable callback on or off.
  void WantRead(bool on);
  // Read returns decrypted bytes; {0, ErrWouldBlock} when none are there
  // yet, {0, ErrEOF} at the end. Read until ErrWouldBlock before waiting:
  // OpenSSL may hold bytes the socket no longer shows.
  IOResult Read(uint8_t* buf, size_t n);
  // Write writes what the socket takes now (possibly fewer than n bytes);
  // {0, ErrWouldBlock} when it takes none: retry the same bytes once the
  // writable callback runs.
  IOResult Write(const uint8_t* data, size_t n);
  // CloseWrite sends close_notify and ends the writing direction.
  Error CloseWrite();
  // Close releases the connection at once; later calls fail with ErrClosed.
  void Close();
  int Fd() const { return fd_; }
  bool Open() const { return state_ == State::kOpen; }
  // Resumed reports whether the handshake resumed a cached session.
  bool Resumed() const;

 private:
  enum class State { kConnecting, kHandshaking, kOpen, kFailed, kClosed };
  AsyncTLSStream(evloop::Loop& loop, TLSConfig config, std::string host, DialDone done);
  void OnConnected(Result<int> fd);
  void Handshake();
  void Fail(Error err);
  void OnEvents(uint32_t ev);
  void UpdateInterest();
  Error IOError(int err, const char* op);

  evloop::Loop& loop_;
  const TLSConfig config_;
  const std::string host_;
  std::string host_port_;
  DialDone done_;
  State state_ = State::kConnecting;
  std::unique_ptr<evloop::Connect> connect_;
  evloop::Timer deadline_;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::unique_ptr<evloop::Watcher> watcher_;
  struct Callbacks {
    std::function<void()> on_readable, on_writable;
  };
  std::shared_ptr<const Callbacks> callbacks_ = std::make_shared<const Callbacks>();
  bool want_read_ = false;
  uint32_t read_wait_ = 0;   // what the last read waits for (kReadable/kWritable), 0: nothing
  uint32_t write_wait_ = 0;  // what the last write waits for, 0: nothing
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // expires with the stream
};

}  // namespace ostra::websocket

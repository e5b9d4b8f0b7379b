// The acknowledged tunnel: one full-duplex byte stream between a local
// endpoint and a relay over a WebSocket connection to the relay's "/connect",
// with byte-level acknowledgements in both directions so that a broken
// connection is dialled again and the stream resumes without loss.
//
// Use:
//   auto t = Tunnel::NewTunnel(logger);            // options: clock, TLS roots
//   t->SetPingInterval(std::chrono::seconds(10));
//   if (Error err = t->Dial("wss://relay/connect", headers, sid)) ...;
//   Error why = t->Start(NewSocketPipe(fd));        // blocks until the tunnel ends
//
// Start returns the reason the tunnel ended: the empty error when both halves
// ended normally (each side sent its negative acknowledgement), otherwise the
// error that ended it (a TunnelHTTPError for 403 on re-dial, "reconnect
// failed" after the back-off series, "context canceled" after Cancel, a local
// read or write error). Done() is closed once the tunnel has ended. Start
// closes the local endpoint before it returns. A local Read blocked in the
// endpoint must return once the endpoint is closed (the endpoints of pipe.h do).
// When both halves have ended, the tunnel ends its sending direction and waits
// (up to kLingerOnEnd) for the relay to close, so that the relay reads every
// byte sent before the connection goes away.
//
// Resumption: after a re-dial with "pos" (bytes the relay acknowledged) and
// "ack" (bytes received from the relay), the tunnel sends again every byte
// the relay has not acknowledged, starting at stream position "pos"; the
// relay drops the ones it already has, and resends its own bytes from "ack".
// An acknowledgement covering more than is outstanding is treated as a broken
// connection (re-dial). A re-dial also happens when only one half of the
// stream has ended: after it, a tunnel whose local half had ended sends its
// negative acknowledgement again (a relay must accept a repeated one), and a
// repeated negative acknowledgement from the relay is ignored. After the
// relay's negative acknowledgement the tunnel keeps reading the connection,
// so the relay's later acknowledgements still release the local side's data.
//
// Failures found rather than waited for: every dial has a deadline
// (TunnelOptions::dial_timeout) and the tunnel's cancellation interrupts it;
// with a ping interval set, a connection that brings nothing (not even a
// pong) for kDeadAfterPings intervals is dialled again; a relay that
// over-acknowledges again within kRepeatedFaultWindow of the last such
// re-dial gets the growing back-off of a failing dial. An incoming message is
// handed on in bounded batches, never held whole.
//
// API stability: used by the relay session and by the development relay's
// tests; changes are announced here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/task.h"
#include "internal/logutil/logger.h"
#include "internal/websockets/pipe.h"
#include "websocket/websocket.h"

namespace ostra::websockets {

// TunnelHTTPError is a dial answered with an HTTP status that ends the tunnel (403).
class TunnelHTTPError final : public ErrorImpl {
 public:
  explicit TunnelHTTPError(unsigned status) : status(status) {}
  // Text is "HTTP Error code: <status>".
  std::string Text() const override;
  unsigned status;
};

// ErrServerClosed: the relay ended its half ("Server has closed its side of connection").
extern const Error ErrServerClosed;

// Conn is the WebSocket connection as the tunnel uses it.
class Conn {
 public:
  virtual ~Conn() = default;
  // Close closes the stream at once, without a close frame.
  virtual Error Close() = 0;
  // NextReader returns the next data message (type and payload reader) or an error.
  virtual websocket::NextReaderResult NextReader() = 0;
  // NextWriter returns a writer for one message of the given type.
  virtual Result<std::shared_ptr<websocket::WriteCloser>> NextWriter(int type) = 0;
  // CloseWrite ends the sending direction of the stream, so the peer reads
  // everything sent before it sees the end (default: Close).
  virtual Error CloseWrite() { return Close(); }
};

// WrapConn adapts a WebSocket client connection to the tunnel's Conn.
std::shared_ptr<Conn> WrapConn(std::shared_ptr<websocket::Conn> conn);

// TunnelOptions are the collaborators a tunnel is built with.
struct TunnelOptions {
  // Clock drives the 1-second tick, the statistics line and the back-off pauses.
  Clock* clock = nullptr;  // nullptr: RealClock()
  // Trusted roots (PEM) for the relay's certificate; "" means the system's.
  std::string root_cas_pem;
  // Insecure decides whether certificate checks are skipped; unset: config::Insecure().
  std::function<bool()> insecure;
  // DialTimeout bounds each dial (TCP connect, TLS handshake and the upgrade
  // response together); Cancel interrupts a dial at any point.
  Duration dial_timeout = std::chrono::seconds(30);
  // SpareConnections lets dials take a relay connection opened ahead of time
  // (spare_streams.h), and has the next one opened: for a process that sets
  // up many tunnels in a row (the TCP proxy).
  bool spare_connections = false;
};

// Flow-control and protocol constants.
inline constexpr size_t kLocalReadSize = 32768;                 // bytes per local read
inline constexpr size_t kLocalReadQueue = 5;                    // queued local reads
inline constexpr size_t kLocalBatchBytes = 1 << 20;             // local reads handed over at once, at most
inline constexpr size_t kFlowControlHigh = 16744448;            // 0xFF8000: stop taking local data
inline constexpr size_t kFlowControlLow = 16744447;             // 0xFF7FFF: take local data again
inline constexpr uint64_t kEmptyAckThreshold = 1048576;         // bytes received before an empty ack
inline constexpr int64_t kMaxBackoffPauseMS = 30000;            // longest pause between dials
inline constexpr size_t kWebSocketBufferSize = 66560;           // read and write buffer, bytes
inline constexpr auto kLingerOnEnd = std::chrono::seconds(3);   // wait for the relay to close, at most
inline constexpr int kDeadAfterPings = 3;                       // ping intervals without input: dead connection
inline constexpr size_t kIncomingPiece = 126976;                // bytes per piece of an incoming payload
inline constexpr size_t kIncomingBatchPieces = 8;               // pieces handed on at once, at most
inline constexpr auto kRepeatedFaultWindow = std::chrono::seconds(60);  // an over-acknowledgement again within
                                                                        // this keeps the back-off growing

class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  // NewTunnel makes a tunnel with a new cancellation token and no connection yet.
  static std::shared_ptr<Tunnel> NewTunnel(logutil::LoggerPtr logger, TunnelOptions options = {});
  ~Tunnel();

  // SetPingInterval sets the idle time after which a ping is sent (0: never).
  void SetPingInterval(Duration interval);
  // Dial makes the first connection ("pos" and "ack" 0).
  Error Dial(const std::string& url, const websocket::Header& headers, const std::string& sid);
  // Start runs the tunnel on the local endpoint until it ends; returns why it ended.
  Error Start(std::shared_ptr<BidirectionalPipe> pipe);
  // Cancel ends the tunnel from outside (Start then returns "shutdown cleanly" or ErrCanceled).
  void Cancel();
  // Done is closed once the tunnel's token is cancelled (on every way out).
  Chan<Unit>* Done() const { return ctx_.Done(); }

  // Counters, readable from any task (for tests and statistics).
  uint64_t AckedSent() const { return acked_sent_.load(); }
  uint64_t BytesReceived() const { return bytes_received_.load(); }
  // Reconnects returns how many successful re-dials happened.
  uint64_t Reconnects() const { return reconnects_.load(); }
  // PongsReceived returns how many answers to its pings the tunnel has taken in.
  uint64_t PongsReceived() const { return pongs_.load(std::memory_order_relaxed); }
  // ReaderTasks returns how many connection-reading threads exist and are not
  // yet joined (at most one: each is joined when its connection is abandoned).
  int ReaderTasks() const { return reader_tasks_.load(); }

  // BuildDialURL adds the tunnel's query keys (ack, plt, pos, sid, ver) to url,
  // keys in alphabetical order; exposed for tests.
  static Result<std::string> BuildDialURL(const std::string& url, const std::string& sid, uint64_t pos,
                                          uint64_t ack);

 private:
  struct Chunk;
  struct proxyMessage;
  struct writeResult;
  class OutBuffer;
  Tunnel(logutil::LoggerPtr logger, TunnelOptions options);

  Error dial(const std::string& url, const websocket::Header& headers, const std::string& sid, uint64_t pos,
             uint64_t ack);
  Error reconnect(uint64_t pos, uint64_t ack);
  void startConnReader(std::shared_ptr<Conn> conn);
  void stopConnReader();
  void connReader(std::shared_ptr<Conn> conn, uint64_t gen, Context stop);
  void noteArrival();
  Error handleServer();
  void handleClient();
  void readLocal(const ChanPtr<writeResult>& reads);
  void wsWrite(OutBuffer& buf, int64_t& unacked_sent, uint64_t bytes_received);
  void sendEmptyAck(uint64_t count);
  std::shared_ptr<Conn> currentConn();
  void closeCurrentConn();
  void setEndReason(const Error& err);

  std::shared_ptr<BidirectionalPipe> ReaderWriter;  // the local endpoint, set by Start
  mutable std::mutex conn_mu_;                      // guards Conn_ (replaced on reconnection)
  std::shared_ptr<Conn> Conn_;                      // the current WebSocket connection
  std::string url_;                                 // dial URL without the tunnel's own keys
  websocket::Header headers_;                       // headers sent with every dial
  std::string sid_;                                 // relay session id
  int64_t backoff_ms_ = 0;                          // current back-off; 0 after a good dial
  int64_t last_pause_ms_ = 0;                       // pause before the last good re-dial
  ChanPtr<std::vector<Chunk>> wsWriteBuf;           // local data to the relay side (rendezvous); an
                                                    // empty chunk marks the local end of input
  Context ctx_;                                     // the tunnel's cancellation token
  Duration ping_interval_{0};                       // idle time before a ping; 0: never
  logutil::LoggerPtr logger_;
  Clock* clock_;                                    // tick, statistics and back-off time
  TunnelOptions options_;
  std::atomic<bool> client_closed_{false};  // local side reached end of input
  std::atomic<bool> server_closed_{false};  // relay sent its negative acknowledgement
  ChanPtr<proxyMessage> messages_;          // connReader to handleServer (rendezvous)
  uint64_t reader_gen_ = 0;                 // generation of the current connReader (handleServer only)
  std::mutex reader_mu_;                    // guards reader_, reader_stop_
  std::thread reader_;                      // the current connReader; joined at each re-dial
  std::optional<Context> reader_stop_;      // ends the current connReader's hand-overs
  std::atomic<int64_t> last_arrival_{0};
  std::atomic<uint64_t> pongs_{0};
  std::atomic<int> reader_tasks_{0};        // connReader threads not yet joined    // clock time (ns since epoch) of the last input from the relay
  std::atomic<uint64_t> acked_sent_{0};
  std::atomic<uint64_t> bytes_received_{0};
  std::atomic<uint64_t> reconnects_{0};
  std::atomic<bool> started_{false};
  std::mutex end_mu_;  // guards end_reason_
  Error end_reason_;   // first reason the tunnel ended (empty: both halves ended)
};

}  // namespace ostra::websockets

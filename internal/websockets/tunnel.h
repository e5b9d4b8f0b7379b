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
// The tunnel runs on one of the process's shared event loops
// (evloop::SharedLoops): no thread of its own waits for either side. A local
// endpoint with pollable descriptors (ReadFd/WriteFd) is driven by the loop;
// any other is read and written by two threads of the tunnel's.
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
// Bytes per local read: at most 32 KiB, and exactly so many that a full
// read's message (4-byte acknowledgement header, 8-byte masked frame header)
// fills two 16 KiB TLS records, with no third record of 12 bytes after them.
inline constexpr size_t kLocalReadSize = 2 * 16384 - 4 - 8;
inline constexpr size_t kFlowControlHigh = 16744448;            // 0xFF8000: stop taking local data
inline constexpr size_t kFlowControlLow = 16744447;             // 0xFF7FFF: take local data again
inline constexpr uint64_t kEmptyAckThreshold = 1048576;         // bytes received before an empty ack
inline constexpr int64_t kMaxBackoffPauseMS = 30000;            // longest pause between dials
inline constexpr auto kLingerOnEnd = std::chrono::seconds(3);   // wait for the relay to close, at most
inline constexpr int kDeadAfterPings = 3;                       // ping intervals without input: dead connection
inline constexpr auto kRepeatedFaultWindow = std::chrono::seconds(60);  // an over-acknowledgement again within
                                                                        // this keeps the back-off growing

class TunnelEngine;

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
  // StartAsync starts the tunnel and returns at once; `done` gets what Start
  // would return, once, on the tunnel's event loop (it must not block).
  // Releasing the tunnel before then cancels it (`done` still runs).
  void StartAsync(std::shared_ptr<BidirectionalPipe> pipe, std::function<void(Error)> done);
  // Cancel ends the tunnel from outside (Start then returns "shutdown cleanly" or ErrCanceled).
  void Cancel();
  // Done is closed once the tunnel's token is cancelled (on every way out).
  Chan<Unit>* Done() const { return ctx_.Done(); }

  // Counters, readable from any thread (for tests and statistics).
  uint64_t AckedSent() const;
  uint64_t BytesReceived() const;
  // Reconnects returns how many successful re-dials happened.
  uint64_t Reconnects() const;
  // PongsReceived returns how many answers to its pings the tunnel has taken in.
  uint64_t PongsReceived() const;
  // ReaderTasks returns how many connections the tunnel is reading (at most
  // one: an abandoned connection is closed before the next dial).
  int ReaderTasks() const;

  // LoopOf names the event loop the tunnel runs on (for tests).
  const void* LoopOf() const;

  // BuildDialURL adds the tunnel's query keys (ack, plt, pos, sid, ver) to url,
  // keys in alphabetical order; exposed for tests.
  static Result<std::string> BuildDialURL(const std::string& url, const std::string& sid, uint64_t pos,
                                          uint64_t ack);

 private:
  Tunnel(logutil::LoggerPtr logger, TunnelOptions options);

  Context ctx_;  // the tunnel's cancellation token
  logutil::LoggerPtr logger_;
  Duration ping_interval_{0};
  std::atomic<bool> started_{false};
  std::shared_ptr<TunnelEngine> engine_;  // the state on the loop
};

}  // namespace ostra::websockets

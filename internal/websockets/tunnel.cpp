// Tunnel, the callers' face of the tunnel: it hands Dial and Start to the
// engine on a shared event loop and waits for their answers there.
#include "internal/websockets/tunnel.h"

#include "internal/evloop/loop.h"
#include "internal/websockets/tunnel_engine.h"

namespace ostra::websockets {

const Error ErrServerClosed = NewError("Server has closed its side of connection");

Tunnel::Tunnel(logutil::LoggerPtr logger, TunnelOptions options)
    : ctx_(Context::WithCancel(Context::Background())), logger_(std::move(logger)) {
  engine_ = std::make_shared<TunnelEngine>(evloop::PickLoop(), logger_, std::move(options), ctx_);
}

// Cancels the token first, so Done is closed on this way out as well, and only then hands the
// engine its Dispose.
Tunnel::~Tunnel() {
  ctx_.Cancel();
  engine_->Dispose();
}

std::shared_ptr<Tunnel> Tunnel::NewTunnel(logutil::LoggerPtr logger, TunnelOptions options) {
  // The constructor is private, so std::make_shared cannot reach it; the shared_ptr is built from
  // new instead.
  return std::shared_ptr<Tunnel>(new Tunnel(std::move(logger), std::move(options)));
}

// ping_interval_ is only read when Start or StartAsync passes it to the engine, so an interval set
// after starting has no effect.
void Tunnel::SetPingInterval(Duration interval) { ping_interval_ = interval; }

Error Tunnel::Dial(const std::string& url, const websocket::Header& headers, const std::string& sid) {
  return engine_->Dial(url, headers, sid);
}

void Tunnel::Cancel() {
  ctx_.Cancel();
  engine_->Cancel();
}

Error Tunnel::Start(std::shared_ptr<BidirectionalPipe> pipe) {
  // started_ stays true even when the next check fails: a Start before any Dial returns "tunnel
  // not connected", and every later Start or StartAsync then returns "tunnel already started".
  if (started_.exchange(true)) return NewError("tunnel already started");
  if (!engine_->Counters().connected.load()) return NewError("tunnel not connected");
  logger_->Printf("Starting tunnel...");
  Error why = engine_->Run(std::move(pipe), ping_interval_);
  logger_->Printf("Shutting down tunnel.");
  return why;
}

void Tunnel::StartAsync(std::shared_ptr<BidirectionalPipe> pipe, std::function<void(Error)> done) {
  if (started_.exchange(true)) return done(NewError("tunnel already started"));
  if (!engine_->Counters().connected.load()) return done(NewError("tunnel not connected"));
  logger_->Printf("Starting tunnel...");
  // The logger is captured by value, so the callback uses no member of this tunnel when the engine
  // calls it later.
  engine_->RunAsync(std::move(pipe), ping_interval_, [logger = logger_, done = std::move(done)](Error why) {
    logger->Printf("Shutting down tunnel.");
    done(std::move(why));
  });
}

uint64_t Tunnel::AckedSent() const { return engine_->Counters().acked_sent.load(); }
uint64_t Tunnel::BytesReceived() const { return engine_->Counters().bytes_received.load(); }
uint64_t Tunnel::Reconnects() const { return engine_->Counters().reconnects.load(); }
// The pong count is read relaxed, since it is only a tally; the other counters use the default
// ordering.
uint64_t Tunnel::PongsReceived() const { return engine_->Counters().pongs.load(std::memory_order_relaxed); }
int Tunnel::ReaderTasks() const { return engine_->Counters().reading_conns.load(); }
const void* Tunnel::LoopOf() const { return engine_->LoopOf(); }

}  // namespace ostra::websockets

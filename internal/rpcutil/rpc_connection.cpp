// One RPC connection: the table of pending calls, the matching of replies,
// and the dispatch of requests to a bounded set of handler workers, over a
// FrameIO (frame_io.h) that reads and writes the transport.
#include <sys/random.h>

#include <cerrno>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>

#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/format.h"
#include "internal/base/task.h"
#include "internal/logutil/logger.h"
#include "internal/rpcutil/frame_io.h"
#include "internal/rpcutil/peer_limits.h"
#include "internal/rpcutil/rpc.h"

namespace ostra::rpcutil {

const Error ErrConnectionTerminated = NewError("connection invalid or terminated");

std::string NewRequestID() {
  // The kernel's random source, read directly: no library state shared
  // between connection tasks (or with exit handlers).
  unsigned char raw[32];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();  // no randomness: nothing safe to do
    got += static_cast<size_t>(n);
  }
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve(43);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : raw) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3F]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3F]);
  return out;
}

namespace {

std::atomic<uint64_t> g_conn_counter{0};

// RPCConnectionImpl matches replies to calls and runs handlers. Its
// transport is a FrameIO: on a stream socket the reading and parsing run on
// a shared event loop, and calls and replies are written by the task that
// makes them, so no thread waits per connection and a reply never queues
// behind new calls. Handlers may block: they run on at most
// kMaxHandlerTasks worker tasks per connection, started only while there is
// work; on an accepted connection each request also takes a place among
// its uid's requests in flight.
//
// A request that arrives while workers run waits for them as long as they
// keep finishing requests; when none has finished for kWorkerStallGrace, the
// running ones are taken to be blocked and every waiting request gets a
// worker of its own (up to the cap). Quick handlers so share one or two
// threads instead of waking a thread per request, and a handler that blocks
// (or waits for a call back on this same connection) holds the others up
// for about a millisecond at most.
class RPCConnectionImpl final : public RPCConnection,
                                public FrameSink,
                                public std::enable_shared_from_this<RPCConnectionImpl> {
 public:
  RPCConnectionImpl(const MSGConnectionPtr& conn, HandlerMap handlers)
      : handlers_(std::make_shared<const HandlerMap>(std::move(handlers))),
        session_(conn->SessionId()),
        connID_(std::to_string(++g_conn_counter)) {
    if (auto* source = dynamic_cast<FrameIOSource*>(conn.get())) {
      slot_ = source->Slot();
      io_ = source->MakeFrameIO();
    } else {
      io_ = NewThreadFrameIO(conn);
    }
  }

  void Start() { io_->Start(shared_from_this()); }

  Result<Message> Call(const std::string& method, const Message& params) override {
    Message m = params;
    m[kMethod] = method;
    // A request that carried a reply's keys (a reply passed on as the next
    // call's parameters) would be taken for a reply by the other end and
    // never answered.
    m.erase(kReplyTo);
    m.erase(kErrorString);
    std::string id = NewRequestID();
    m[kRequestID] = id;
    ChanPtr<Message> rc = MakeChan<Message>(1);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (ended_) return ErrConnectionTerminated;
      pending_[id] = rc;
    }
    std::optional<Message> reply;
    // With no other call waiting, this task reads the connection itself
    // until its reply has come (one hand-off less per call).
    auto alone = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      return pending_.size() == 1;
    };
    auto done = [&] {
      if (!reply) reply = rc->TryRecv();
      return reply.has_value() || closed_->Closed();
    };
    if (io_->WriteAndRead(m, alone, done)) {
      bool others = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        others = !pending_.empty();
      }
      // Calls that began meanwhile wait for deliveries from the loop.
      if (others) io_->ResumeReads();
    }
    if (!reply) {
      std::optional<Unit> ended;
      Selected s = Select({OnRecv(rc, &reply), OnRecv(closed_, &ended)});
      if (s.index == 1) reply = rc->TryRecv();  // a reply that raced with the end still counts
    }
    if (!reply) return ErrConnectionTerminated;
    auto err = reply->find(kErrorString);
    if (err != reply->end()) return NewError(err->second);
    return std::move(*reply);
  }

  void Close() override { io_->Close(); }
  std::string ConnID() const override { return "rpc_conn:" + connID_; }
  std::string SessionId() const override { return session_; }
  std::string String() const override { return ConnID(); }
  void Wait() override { closed_->Recv(); }

  // OnMessage runs on the connection's reader (its event loop, or a caller
  // reading for itself), one message at a time: it never blocks.
  void OnMessage(Message m) override {
    if (auto it = m.find(kReplyTo); it != m.end()) {
      ChanPtr<Message> rc;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto p = pending_.find(it->second);
        if (p == pending_.end()) return;
        rc = std::move(p->second);
        pending_.erase(p);
      }
      rc->TrySend(std::move(m));  // room for exactly this reply
      return;
    }
    auto method = m.find(kMethod);
    if (method == m.end()) {
      // A listener that refuses a connection says why in a frame of its own.
      if (auto e = m.find(kErrorString); e != m.end()) {
        log_->Printf("[%s] the other end refused the connection: %s", ConnID(), e->second);
      }
      return;
    }
    std::string request_id = m[kRequestID];
    if (handlers_->find(method->second) == handlers_->end()) {
      // Answer at once so that the caller does not wait for the end of the connection.
      io_->Write({{kErrorString, Sprintf("no handler for method %q", method->second)}, {kReplyTo, request_id}});
      return;
    }
    // OnEnd, the only other writer of slot_, runs on this same reader after the last message.
    UidSlotPtr slot = slot_;
    if (slot) {
      if (Error err = slot->AcquireRequest()) {
        io_->Write({{kErrorString, err.Text()}, {kReplyTo, request_id}});
        return;
      }
    }
    m[kSessionID] = session_;
    bool start = false, watch = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (ended_) {
        if (slot) slot->ReleaseRequest();
        return;
      }
      jobs_.push_back(std::move(m));
      if (workers_ == 0) {
        ++workers_;
        start = true;
      } else if (workers_ < kMaxHandlerTasks && !stall_watch_) {
        // Busy workers take it next, unless they stop making progress.
        stall_watch_ = true;
        watch = true;
        finished_at_watch_ = finished_;
      }
    }
    if (watch) watchForStall();
    if (!start) return;
    auto self = shared_from_this();
    if (Error err = Go([self] { self->worker(); })) {
      // No task for it: with other workers running the request waits for
      // one of them; with none, what is queued fails now, each with its reply.
      std::deque<Message> failed;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (--workers_ == 0) failed.swap(jobs_);
      }
      for (const Message& job : failed) {
        io_->Write({{kErrorString, Sprintf("cannot run %s: %v", job.at(kMethod), err)}, {kReplyTo, job.at(kRequestID)}});
        if (slot) slot->ReleaseRequest();
      }
    }
  }

  void OnEnd(const Error& err) override {
    if (SessionId().empty() || ConnectionLinesAllowed(log_)) {
      log_->Printf("[%s] received error on conn.msgConn.Receive(): %v", ConnID(), err);
    }
    std::unordered_map<std::string, ChanPtr<Message>> pending;
    std::deque<Message> dropped;
    UidSlotPtr slot;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ended_ = true;
      pending.swap(pending_);
      dropped.swap(jobs_);  // not started: nobody would read their replies
      // The uid's place is freed once the handlers still running have
      // finished too (each holds the slot until then).
      slot.swap(slot_);
    }
    if (slot) {
      for (size_t i = 0; i < dropped.size(); ++i) slot->ReleaseRequest();
    }
    closed_->Close();
    for (auto& [id, rc] : pending) rc->Close();
  }

 private:
  // watchForStall checks after kWorkerStallGrace whether the running
  // workers finished a request meanwhile: if so it watches again while
  // requests wait; if not, each waiting request gets a worker of its own.
  void watchForStall() {
    std::weak_ptr<RPCConnectionImpl> weak = weak_from_this();
    RealClock().AfterFunc(kWorkerStallGrace, [weak] {
      if (auto self = weak.lock()) self->onStallWatch();
    });
  }
  void onStallWatch() {
    int more = 0;
    bool again = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stall_watch_ = false;
      if (ended_ || jobs_.empty() || workers_ >= kMaxHandlerTasks) return;
      if (finished_ != finished_at_watch_) {
        stall_watch_ = again = true;
        finished_at_watch_ = finished_;
      } else {
        more = std::min<int>(static_cast<int>(jobs_.size()), kMaxHandlerTasks - workers_);
        workers_ += more;
      }
    }
    if (again) watchForStall();
    auto self = shared_from_this();
    for (int i = 0; i < more; ++i) {
      if (Go([self] { self->worker(); })) {
        // No task for the rest: the running workers take their requests in turn.
        std::lock_guard<std::mutex> lock(mu_);
        workers_ -= more - i;
        break;
      }
    }
  }

  // worker runs queued handlers one after another and ends when none is left.
  void worker() {
    for (;;) {
      Message req;
      UidSlotPtr slot;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (jobs_.empty()) {
          --workers_;
          return;
        }
        req = std::move(jobs_.front());
        jobs_.pop_front();
        slot = slot_;
      }
      const Handler& handler = handlers_->at(req.at(kMethod));
      Result<Message> result = NewError("handler failed");
      try {
        result = handler(req);
      } catch (const std::exception& e) {
        result = Errorf("handler failed: %s", e.what());
      }
      Message reply = result.ok() ? std::move(result.value()) : Message{{kErrorString, result.error().Text()}};
      auto id = req.find(kRequestID);
      reply[kReplyTo] = id == req.end() ? "" : id->second;
      io_->Write(reply);  // dropped when the connection has ended
      if (slot) slot->ReleaseRequest();
      std::lock_guard<std::mutex> lock(mu_);
      ++finished_;
    }
  }

  const std::shared_ptr<const HandlerMap> handlers_;
  const std::string session_;
  const std::string connID_;
  FrameIOPtr io_;
  ChanPtr<Unit> closed_ = MakeChan<Unit>(0);  // closed once, when the connection has ended
  std::mutex mu_;  // guards the fields below
  bool ended_ = false;
  std::unordered_map<std::string, ChanPtr<Message>> pending_;  // calls waiting for their reply, by request id
  std::deque<Message> jobs_;  // requests waiting for a worker
  UidSlotPtr slot_;           // the peer uid's admission on accepted connections, else null; dropped at the end
  int workers_ = 0;           // worker tasks running (never more than kMaxHandlerTasks)
  uint64_t finished_ = 0;     // requests the workers have answered
  bool stall_watch_ = false;  // a check for blocked workers is due
  uint64_t finished_at_watch_ = 0;  // finished_ when that check was armed
  // The process-wide default logger, held so that a connection ending while
  // the process exits still has it.
  const logutil::LoggerPtr log_ = logutil::StdLogger();
};

class RPCListenerImpl final : public RPCListener {
 public:
  RPCListenerImpl(MSGListenerPtr l, HandlerMap handlers) : msgListener_(std::move(l)), handlers_(std::move(handlers)) {}
  Result<RPCConnectionPtr> Accept() override {
    auto c = msgListener_->Accept();
    if (!c.ok()) return c.error();
    return WrapConnection(std::move(c.value()), handlers_);
  }
  Error Close() override { return msgListener_->Close(); }

 private:
  MSGListenerPtr msgListener_;
  const HandlerMap handlers_;
};

}  // namespace

RPCConnectionPtr WrapConnection(MSGConnectionPtr conn, HandlerMap handlers) {
  auto c = std::make_shared<RPCConnectionImpl>(conn, std::move(handlers));
  c->Start();
  return c;
}

RPCListenerPtr NewRPCListener(MSGListenerPtr l, HandlerMap handlers) {
  return std::make_shared<RPCListenerImpl>(std::move(l), std::move(handlers));
}

}  // namespace ostra::rpcutil

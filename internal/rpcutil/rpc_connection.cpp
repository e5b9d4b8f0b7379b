// One RPC connection: a receiver task that reads messages into inQ, and a
// main loop that owns the table of pending calls, writes every outgoing
// message, and hands requests to a bounded set of handler workers.
#include <sys/random.h>

#include <cerrno>
#include <atomic>
#include <cstdlib>
#include <optional>

#include "internal/base/chan.h"
#include "internal/base/format.h"
#include "internal/base/task.h"
#include "internal/logutil/logger.h"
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

// request is one item on outQ: a new call (with the caller's reply queue) or
// a handler's reply (rc null).
struct request {
  Message m;
  ChanPtr<Message> rc;
};

class RPCConnectionImpl final : public RPCConnection, public std::enable_shared_from_this<RPCConnectionImpl> {
 public:
  RPCConnectionImpl(MSGConnectionPtr conn, HandlerMap handlers)
      : msgConn_(std::move(conn)),
        handlers_(std::make_shared<const HandlerMap>(std::move(handlers))),
        connID_(std::to_string(++g_conn_counter)) {}

  void Start() {
    auto self = shared_from_this();
    // Without both tasks the connection cannot work: it ends at once, and
    // its callers and Wait see it ended.
    if (Go([self] { self->receiver(); }) || Go([self] { self->mainLoop(); })) {
      msgConn_->Close();
      inQ_->Close();
      outQ_->Close();
      closed_->Close();
    }
  }

  Result<Message> Call(const std::string& method, const Message& params) override {
    request req{params, MakeChan<Message>(8)};
    req.m[kMethod] = method;
    // A request that carried a reply's keys (a reply passed on as the next
    // call's parameters) would be taken for a reply by the other end and
    // never answered.
    req.m.erase(kReplyTo);
    req.m.erase(kErrorString);
    ChanPtr<Message> rc = req.rc;
    std::optional<Unit> ended;
    Selected s = Select({OnSend(outQ_, &req), OnRecv(closed_, &ended)});
    if (s.index != 0 || s.closed) return ErrConnectionTerminated;
    std::optional<Message> reply;
    s = Select({OnRecv(rc, &reply), OnRecv(closed_, &ended)});
    if (s.index == 1) reply = rc->TryRecv();  // a reply that raced with the end still counts
    if (!reply) return ErrConnectionTerminated;
    auto err = reply->find(kErrorString);
    if (err != reply->end()) return NewError(err->second);
    return std::move(*reply);
  }

  void Close() override { msgConn_->Close(); }
  std::string ConnID() const override { return "rpc_conn:" + connID_; }
  std::string SessionId() const override { return msgConn_->SessionId(); }
  std::string String() const override { return ConnID(); }
  void Wait() override { closed_->Recv(); }

 private:
  void receiver() {
    for (;;) {
      auto got = msgConn_->Receive();
      if (!got.ok()) {
        log_->Printf("[%s] received error on conn.msgConn.Receive(): %v", ConnID(), got.error());
        inQ_->Close();
        return;
      }
      if (!inQ_->Send(std::move(got.value()))) return;
    }
  }

  void mainLoop() {
    std::unordered_map<std::string, ChanPtr<Message>> pending;
    int active = 0;   // requests handed to workers whose replies have not come back
    int workers = 0;  // worker tasks started (never more than kMaxHandlerTasks)
    for (;;) {
      std::optional<request> out;
      std::optional<std::optional<Message>> in;
      // At the cap, stop reading requests until a handler's reply comes back.
      SelectCase cases[2] = {OnRecv(outQ_, &out), active < kMaxHandlerTasks ? OnRecv(inQ_, &in) : SelectCase{}};
      int r = SelectCases(cases, true);
      if (r == 0) {
        if (!out) break;
        if (out->rc) {
          std::string id = NewRequestID();
          out->m[kRequestID] = id;
          pending[id] = out->rc;
        } else {
          --active;
        }
        // A failed send leaves the call pending until the connection ends.
        (void)msgConn_->Send(out->m);
        continue;
      }
      if (!in || !*in) break;  // receiver finished, or a frame without a map
      Message& m = **in;
      if (auto it = m.find(kReplyTo); it != m.end()) {
        if (auto p = pending.find(it->second); p != pending.end()) {
          p->second->TrySend(std::move(m));
          pending.erase(p);
        }
        continue;
      }
      auto method = m.find(kMethod);
      if (method == m.end()) continue;
      if (handlers_->find(method->second) == handlers_->end()) {
        // Answer at once so that the caller does not wait for the end of the connection.
        Message reply{{kErrorString, Sprintf("no handler for method %q", method->second)}, {kReplyTo, m[kRequestID]}};
        (void)msgConn_->Send(reply);
        continue;
      }
      m[kSessionID] = msgConn_->SessionId();
      ++active;
      jobs_->TrySend(std::move(m));  // never full: at most kMaxHandlerTasks are queued or running
      if (workers < active) {
        auto self = shared_from_this();
        // With no worker at all the request would never be answered: end
        // the connection instead, so that the peer sees it fail.
        if (Go([self] { self->worker(); })) {
          if (workers == 0) break;
        } else {
          ++workers;
        }
      }
    }
    msgConn_->Close();
    closed_->Close();
    outQ_->Close();
    jobs_->Close();
    for (auto& [id, rc] : pending) rc->Close();
  }

  // worker runs handlers one after another until the connection ends.
  void worker() {
    while (auto job = jobs_->Recv()) {
      const Message& req = *job;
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
      if (!outQ_->Send(request{std::move(reply), nullptr})) return;  // ended: the reply is dropped
    }
  }

  ChanPtr<request> outQ_ = MakeChan<request>(8);
  ChanPtr<std::optional<Message>> inQ_ = MakeChan<std::optional<Message>>(8);
  ChanPtr<Unit> closed_ = MakeChan<Unit>(0);  // closed once, when the connection has ended
  ChanPtr<Message> jobs_ = MakeChan<Message>(kMaxHandlerTasks);
  MSGConnectionPtr msgConn_;
  std::shared_ptr<const HandlerMap> handlers_;
  const std::string connID_;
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
  auto c = std::make_shared<RPCConnectionImpl>(std::move(conn), std::move(handlers));
  c->Start();
  return c;
}

RPCListenerPtr NewRPCListener(MSGListenerPtr l, HandlerMap handlers) {
  return std::make_shared<RPCListenerImpl>(std::move(l), std::move(handlers));
}

}  // namespace ostra::rpcutil

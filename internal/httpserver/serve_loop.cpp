// HTTPServer's connections on the event loop: accept with the peer check and
// the per-peer cap, reading requests, the bounded handler pool, writing the
// answers, the request deadline, and the two-step Close.
//
// All connection state is owned by the loop thread and touched only from its
// callbacks. A handler runs on a task and posts its answer back to the loop.
// The few counters Close waits for are mirrored under a mutex.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "internal/base/format.h"
#include "internal/base/task.h"
#include "internal/evloop/loop.h"
#include "internal/httpserver/http1.h"
#include "internal/httpserver/request_reader.h"
#include "internal/httpserver/sockio.h"

namespace ostra::httpserver {

namespace {

using evloop::Clock;

// kAcceptBurst bounds the connections taken in one turn of the loop.
constexpr int kAcceptBurst = 64;
// kMaxLingering bounds refused connections kept open to let their answer
// reach the peer; beyond it a refused connection is closed at once.
constexpr size_t kMaxLingering = 64;
// kLingerTime and kLingerBytes bound how long and how much of a refused
// connection's input is thrown away before it is closed.
constexpr std::chrono::seconds kLingerTime{1};
constexpr size_t kLingerBytes = 64 << 10;
// kLogInterval: a refusal or accept failure is logged at most this often,
// with the number of lines left out since.
constexpr std::chrono::seconds kLogInterval{1};

// HTTPDate returns the current time in the form of the Date header field.
std::string HTTPDate() {
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{now - day};
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return Sprintf("%s, %02d %s %d %02d:%02d:%02d GMT", kDays[weekday{day}.c_encoding()],
                 static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                 static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// Serialize writes a response's bytes; a HEAD answer has no body.
std::string Serialize(const Response& res, bool head, bool close) {
  std::string out = Sprintf("HTTP/1.1 %d %s\r\n", res.status, StatusText(res.status));
  out += "Date: " + HTTPDate() + "\r\n";
  for (const auto& [name, value] : res.header) out += name + ": " + value + "\r\n";
  if (res.status >= 200 && res.status != 204 && res.status != 304) {
    out += Sprintf("Content-Length: %d\r\n", res.body.size());
  }
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head && res.status != 204 && res.status != 304) out += res.body;
  return out;
}

// RateLimitedLog writes at most one line per kLogInterval for each peer key,
// so one peer's flood does not hide another's lines (loop thread only).
class RateLimitedLog {
 public:
  void Print(const logutil::LoggerPtr& logger, Clock::time_point now, const std::string& key, std::string line) {
    if (limits_.size() >= kMaxKeys && !limits_.count(key)) limits_.clear();
    Limit& l = limits_[key];
    if (now < l.next) {
      ++l.suppressed;
      return;
    }
    if (l.suppressed > 0) line += Sprintf(" (%d similar lines left out)", l.suppressed);
    logger->Printf("%s", line);
    l.suppressed = 0;
    l.next = now + kLogInterval;
  }

 private:
  static constexpr size_t kMaxKeys = 1024;
  struct Limit {
    Clock::time_point next{};
    size_t suppressed = 0;
  };
  std::unordered_map<std::string, Limit> limits_;
};

enum class Phase {
  kReading,    // waiting for (the rest of) a request
  kWaiting,    // a complete request waits for a free handler task
  kHandling,   // the handler runs
  kWriting,    // the answer is being written
  kLingering,  // refused: the answer is out, input is thrown away until the end
};

struct Conn {
  uint64_t id = 0;
  int fd = -1;
  std::string key;       // the peer key it is counted under
  bool counted = false;  // counted in per_peer
  std::string remote;
  Phase phase = Phase::kReading;
  std::string in;        // bytes read and not yet consumed by a request
  RequestReader reader;
  Request pending;       // the request waiting for a handler task
  std::string out;       // the answer being written
  size_t out_off = 0;
  bool close_after = false;
  size_t drained = 0;    // bytes thrown away while lingering
  std::unique_ptr<evloop::Watcher> watcher;
  std::unique_ptr<evloop::Timer> deadline;
};

}  // namespace

struct HTTPServer::State : std::enable_shared_from_this<HTTPServer::State> {
  State(Handler h, logutil::LoggerPtr l) : handler(std::move(h)), logger(std::move(l)) {}

  // Settings, fixed before Serve.
  const Handler handler;
  const logutil::LoggerPtr logger;
  std::chrono::milliseconds request_timeout{0};
  PeerCheck peer_check;
  size_t max_per_peer = kDefaultMaxConnsPerPeer;
  size_t max_handlers = kDefaultMaxHandlers;
  TaskStarter start_task = [](std::function<void()> fn) { return Go(std::move(fn)); };

  mutable std::mutex mu;  // guards the fields down to `loop`
  std::condition_variable cv;
  bool closed = false;      // Close was called
  bool serving = false;     // Serve was called (the loop is in use)
  bool serve_done = false;  // accepting has ended
  Error serve_err;
  int tasks = 0;            // handler tasks not yet finished
  size_t open_conns = 0;    // mirror of conns.size()
  evloop::Loop* loop = nullptr;

  // Loop-thread state.
  Listener* listener = nullptr;
  std::unique_ptr<evloop::Watcher> accept_watcher;
  std::unique_ptr<evloop::Timer> accept_retry;
  std::chrono::milliseconds backoff{5};
  uint64_t next_id = 1;
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;
  std::unordered_map<std::string, size_t> per_peer;
  std::deque<uint64_t> waiting;  // connections with a complete request, in order
  size_t active_handlers = 0;
  size_t lingering = 0;
  bool loop_closed = false;  // Close has reached the loop: nothing new starts
  RateLimitedLog refuse_log, accept_log;

  void startAccepting(Listener* l);
  void onAcceptReady();
  void endServe(Error err);
  void admit(int fd);
  Conn* addConn(int fd, std::string key, bool counted, std::string remote);
  void refuse(int fd, int status, const std::string& body);
  void destroy(uint64_t id);
  void onEvents(uint64_t id, uint32_t events);
  void onDeadline(uint64_t id);
  void readSome(Conn* c);
  void advance(Conn* c);
  void pump();
  void startHandler(Conn* c);
  void onAnswer(uint64_t id, Response res, bool head);
  void writeAnswer(Conn* c, const Response& res, bool head, bool close);
  void tryWrite(Conn* c);
  void armDeadline(Conn* c, std::chrono::milliseconds after);
  void closeIdle();
  void closeAll();
  // runOnLoop posts fn and waits until it has run.
  void runOnLoop(std::function<void()> fn);
};

using State = HTTPServer::State;

void State::startAccepting(Listener* l) {
  if (loop_closed) return;
  listener = l;
  accept_watcher = std::make_unique<evloop::Watcher>(*loop, l->Fd(), [this](uint32_t) { onAcceptReady(); });
  accept_retry = std::make_unique<evloop::Timer>(*loop, [this] {
    if (accept_watcher) (void)accept_watcher->SetInterest(evloop::kReadable);
  });
  if (Error err = accept_watcher->SetInterest(evloop::kReadable)) endServe(err);
}

void State::endServe(Error err) {
  accept_watcher.reset();
  accept_retry.reset();
  listener = nullptr;
  std::lock_guard<std::mutex> lock(mu);
  serve_err = err;
  serve_done = true;
  cv.notify_all();
}

void State::onAcceptReady() {
  for (int i = 0; i < kAcceptBurst && listener; ++i) {
    Result<int> fd = listener->TryAccept();
    if (!fd.ok()) {
      if (loop_closed) return;
      accept_log.Print(logger, loop->Now(), "", Sprintf("Failed to accept connection: %v\n", fd.error()));
      if (!IsTemporaryAcceptError(fd.error())) return endServe(fd.error());
      // Descriptors or memory are short: pause accepting for a while.
      (void)accept_watcher->SetInterest(0);
      accept_retry->ArmAfter(backoff);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      return;
    }
    if (*fd < 0) break;
    backoff = std::chrono::milliseconds(5);
    admit(*fd);
  }
}

void State::admit(int fd) {
  std::string remote = sockio::PeerAddr(fd);
  PeerVerdict verdict = peer_check ? peer_check(fd, remote) : PeerVerdict{};
  if (verdict.refuse_status != 0) {
    if (!verdict.log.empty()) refuse_log.Print(logger, loop->Now(), verdict.key, verdict.log);
    return refuse(fd, verdict.refuse_status, verdict.refuse_body);
  }
  size_t& count = per_peer[verdict.key];
  if (count >= max_per_peer) {
    refuse_log.Print(logger, loop->Now(), verdict.key,
                     Sprintf("refused connection from %s: too many connections of %s (limit %d)", remote,
                             verdict.key.empty() ? std::string("this peer") : verdict.key, max_per_peer));
    return refuse(fd, 503, "too many connections\n");
  }
  ++count;
  Conn* c = addConn(fd, verdict.key, true, std::move(remote));
  if (!c) return;
  if (Error err = c->watcher->SetInterest(evloop::kReadable)) return destroy(c->id);
  armDeadline(c, request_timeout);
}

Conn* State::addConn(int fd, std::string key, bool counted, std::string remote) {
  auto c = std::make_unique<Conn>();
  c->id = next_id++;
  c->fd = fd;
  c->key = std::move(key);
  c->counted = counted;
  c->remote = std::move(remote);
  const uint64_t id = c->id;
  c->watcher = std::make_unique<evloop::Watcher>(*loop, fd, [this, id](uint32_t ev) { onEvents(id, ev); });
  c->deadline = std::make_unique<evloop::Timer>(*loop, [this, id] { onDeadline(id); });
  Conn* raw = c.get();
  conns.emplace(id, std::move(c));
  std::lock_guard<std::mutex> lock(mu);
  open_conns = conns.size();
  return raw;
}

// refuse answers a connection that will not be served, without reading it.
void State::refuse(int fd, int status, const std::string& body) {
  Response res;
  PlainError(res, status, body);
  const std::string bytes = Serialize(res, false, true);
  (void)sockio::SendSome(fd, bytes.data(), bytes.size());
  sockio::ShutdownWrite(fd);
  if (lingering >= kMaxLingering || loop_closed) {
    sockio::Close(fd);
    return;
  }
  // Closing with the request still unread would reset the connection and
  // could destroy the answer on its way: throw the input away for a moment.
  Conn* c = addConn(fd, "", false, "");
  c->phase = Phase::kLingering;
  ++lingering;
  if (c->watcher->SetInterest(evloop::kReadable)) return destroy(c->id);
  armDeadline(c, kLingerTime);
}

void State::destroy(uint64_t id) {
  auto it = conns.find(id);
  if (it == conns.end()) return;
  std::unique_ptr<Conn> c = std::move(it->second);
  conns.erase(it);
  if (c->counted) {
    auto p = per_peer.find(c->key);
    if (p != per_peer.end() && --p->second == 0) per_peer.erase(p);
  }
  if (c->phase == Phase::kLingering) --lingering;
  c->watcher.reset();
  c->deadline.reset();
  sockio::Close(c->fd);
  std::lock_guard<std::mutex> lock(mu);
  open_conns = conns.size();
  cv.notify_all();
}

void State::armDeadline(Conn* c, std::chrono::milliseconds after) {
  if (after.count() > 0) {
    c->deadline->ArmAfter(after);
  } else {
    c->deadline->Cancel();
  }
}

void State::onDeadline(uint64_t id) {
  // Too slow to send its request, to take its answer, or done lingering.
  destroy(id);
}

void State::onEvents(uint64_t id, uint32_t events) {
  auto it = conns.find(id);
  if (it == conns.end()) return;
  Conn* c = it->second.get();
  switch (c->phase) {
    case Phase::kReading:
      return readSome(c);
    case Phase::kWriting:
      return tryWrite(c);
    case Phase::kLingering: {
      char chunk[16384];
      sockio::IO r = sockio::RecvSome(c->fd, chunk, sizeof chunk);
      if (r.again) return;
      if (r.n <= 0 || (c->drained += static_cast<size_t>(r.n)) > kLingerBytes) destroy(id);
      return;
    }
    case Phase::kWaiting:
    case Phase::kHandling:
      // Not reading now: only a hang-up or an error comes here; the peer is gone.
      if (events & (evloop::kHangup | evloop::kError)) destroy(id);
      return;
  }
}

void State::readSome(Conn* c) {
  char chunk[65536];
  sockio::IO r = sockio::RecvSome(c->fd, chunk, sizeof chunk);
  if (r.again) return;
  if (r.n <= 0) return destroy(c->id);  // ended between requests, or the request broke off
  c->in.append(chunk, static_cast<size_t>(r.n));
  advance(c);
}

void State::advance(Conn* c) {
  switch (c->reader.Advance(c->in)) {
    case RequestReader::Step::kNeedMore:
      if (c->reader.WantsContinue()) {
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        (void)sockio::SendSome(c->fd, kContinue, sizeof kContinue - 1);
      }
      return;
    case RequestReader::Step::kBroken:
      return destroy(c->id);
    case RequestReader::Step::kRefuse: {
      Response res;
      const int status = c->reader.Status();
      PlainError(res, status, status == 431 ? "431 Request Header Fields Too Large"
                                            : Sprintf("%d %s", status, StatusText(status)));
      return writeAnswer(c, res, false, true);
    }
    case RequestReader::Step::kDone:
      break;
  }
  bool close = false;
  c->pending = c->reader.Take(c->in, &close);
  c->pending.remote_addr = c->remote;
  const std::string conn_header = c->pending.HeaderValue("Connection");
  if (conn_header.find("close") != std::string::npos ||
      (c->pending.proto == "HTTP/1.0" && !EqualFold(conn_header, "keep-alive"))) {
    close = true;
  }
  c->close_after = close;
  c->deadline->Cancel();
  (void)c->watcher->SetInterest(0);
  c->phase = Phase::kWaiting;
  waiting.push_back(c->id);
  pump();
}

void State::pump() {
  while (active_handlers < max_handlers && !waiting.empty() && !loop_closed) {
    const uint64_t id = waiting.front();
    waiting.pop_front();
    auto it = conns.find(id);
    if (it == conns.end() || it->second->phase != Phase::kWaiting) continue;
    startHandler(it->second.get());
  }
}

void State::startHandler(Conn* c) {
  c->phase = Phase::kHandling;
  ++active_handlers;
  {
    std::lock_guard<std::mutex> lock(mu);
    ++tasks;
  }
  auto self = shared_from_this();
  const uint64_t id = c->id;
  Error err = start_task([self, id, req = std::move(c->pending)] {
    Response res;
    self->handler(req, res);
    const bool head = req.method == "HEAD";
    self->loop->Post([self, id, res = std::move(res), head]() mutable { self->onAnswer(id, std::move(res), head); });
    std::lock_guard<std::mutex> lock(self->mu);
    --self->tasks;
    self->cv.notify_all();
  });
  if (!err) return;
  // No task for it: this request is answered with the failure, the server goes on.
  --active_handlers;
  {
    std::lock_guard<std::mutex> lock(mu);
    --tasks;
    cv.notify_all();
  }
  accept_log.Print(logger, loop->Now(), "", Sprintf("Failed to serve connection: %v\n", err));
  Response res;
  PlainError(res, 503, "503 Service Unavailable");
  writeAnswer(c, res, false, true);
}

void State::onAnswer(uint64_t id, Response res, bool head) {
  --active_handlers;
  auto it = conns.find(id);
  if (it != conns.end() && it->second->phase == Phase::kHandling) {
    Conn* c = it->second.get();
    if (res.abandoned) {
      destroy(id);
    } else {
      writeAnswer(c, res, head, c->close_after || loop_closed);
    }
  }
  pump();
}

void State::writeAnswer(Conn* c, const Response& res, bool head, bool close) {
  c->phase = Phase::kWriting;
  c->close_after = close;
  c->out = Serialize(res, head, close);
  c->out_off = 0;
  armDeadline(c, request_timeout);
  tryWrite(c);
}

void State::tryWrite(Conn* c) {
  while (c->out_off < c->out.size()) {
    sockio::IO w = sockio::SendSome(c->fd, c->out.data() + c->out_off, c->out.size() - c->out_off);
    if (w.n > 0) {
      c->out_off += static_cast<size_t>(w.n);
      continue;
    }
    if (w.again) {
      if (c->watcher->SetInterest(evloop::kWritable)) destroy(c->id);
      return;
    }
    return destroy(c->id);
  }
  c->out.clear();
  if (c->close_after || loop_closed) return destroy(c->id);
  // Ready for the next request, which may already be buffered.
  c->phase = Phase::kReading;
  armDeadline(c, request_timeout);
  if (c->watcher->SetInterest(evloop::kReadable)) return destroy(c->id);
  if (!c->in.empty()) advance(c);
}

// closeIdle stops accepting and ends every connection but those whose
// handler runs or whose answer is being written.
void State::closeIdle() {
  loop_closed = true;
  if (listener) listener->Shutdown();
  endServe(Error());
  waiting.clear();
  std::vector<uint64_t> idle;
  for (const auto& [id, c] : conns) {
    if (c->phase != Phase::kHandling && c->phase != Phase::kWriting) idle.push_back(id);
  }
  for (uint64_t id : idle) destroy(id);
}

void State::closeAll() {
  std::vector<uint64_t> all;
  for (const auto& [id, c] : conns) all.push_back(id);
  for (uint64_t id : all) destroy(id);
}

void State::runOnLoop(std::function<void()> fn) {
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;
  bool posted = loop->Post([&] {
    fn();
    std::lock_guard<std::mutex> lock(done_mu);
    done = true;
    done_cv.notify_all();
  });
  if (!posted) return;
  std::unique_lock<std::mutex> lock(done_mu);
  done_cv.wait(lock, [&] { return done; });
}

HTTPServer::HTTPServer(Handler handler, logutil::LoggerPtr logger)
    : s_(std::make_shared<State>(std::move(handler), logger ? std::move(logger) : logutil::DiscardLogger())) {}

HTTPServer::~HTTPServer() { Close(); }

void HTTPServer::SetRequestTimeout(std::chrono::milliseconds timeout) { s_->request_timeout = timeout; }
void HTTPServer::SetPeerCheck(PeerCheck check) { s_->peer_check = std::move(check); }
void HTTPServer::SetMaxConnsPerPeer(size_t max) { s_->max_per_peer = std::max<size_t>(max, 1); }
void HTTPServer::SetMaxHandlers(size_t max) { s_->max_handlers = std::max<size_t>(max, 1); }
void HTTPServer::SetTaskStarter(TaskStarter starter) { s_->start_task = std::move(starter); }

size_t HTTPServer::OpenConns() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->open_conns;
}

Error HTTPServer::Serve(Listener* listener) {
  State* s = s_.get();
  std::unique_lock<std::mutex> lock(s->mu);
  if (s->closed || s->serving) return ErrServerClosed;
  s->serving = true;
  s->loop = &evloop::PickLoop();
  // Posted under mu, so a Close that follows is queued behind it.
  s->loop->Post([s, listener] { s->startAccepting(listener); });
  s->cv.wait(lock, [s] { return s->serve_done; });
  return s->closed ? ErrServerClosed : s->serve_err;
}

void HTTPServer::Close() {
  State* s = s_.get();
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->closed = true;
    if (!s->serving) return;  // nothing of the server is on the loop
  }
  s->runOnLoop([s] { s->closeIdle(); });
  std::unique_lock<std::mutex> lock(s->mu);
  // A browser whose login has just been handed over is still owed its page.
  const bool finished =
      s->cv.wait_for(lock, kCloseGrace, [s] { return s->open_conns == 0 && s->tasks == 0; });
  lock.unlock();
  if (!finished) s->runOnLoop([s] { s->closeAll(); });
  lock.lock();
  // Handlers end by themselves (a hand-over is abandoned when the owner
  // closes its side first); their answers then find no connection.
  s->cv.wait(lock, [s] { return s->tasks == 0; });
  lock.unlock();
  // Whatever the last handlers posted has run once this has.
  s->runOnLoop([s] { s->closeAll(); });
}

}  // namespace ostra::httpserver

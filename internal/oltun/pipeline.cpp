// The packet pipeline's threads and the dispatcher loop (see pipeline.h).
#include "internal/oltun/pipeline.h"

#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "internal/base/format.h"

namespace ostra::oltun {

const Error ErrTransientRead = NewError("transient read error");

// CallLimiter counts the calls outstanding per TCP proxy, so that a proxy
// that does not answer ties up a bounded number of tasks.
class CallLimiter {
 public:
  explicit CallLimiter(int max) : max_(max) {}
  bool Acquire(const void* proxy) {
    std::lock_guard<std::mutex> lock(mu_);
    int& n = counts_[proxy];
    if (n >= max_) return false;
    ++n;
    return true;
  }
  void Release(const void* proxy) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = counts_.find(proxy);
    if (it != counts_.end() && --it->second <= 0) counts_.erase(it);
  }

 private:
  const int max_;
  std::mutex mu_;  // guards counts_
  std::unordered_map<const void*, int> counts_;
};

// NoticeSender queues the notices to each TCP proxy and sends them in order
// from one task per proxy with notices waiting, so a burst of closing
// connections costs neither a thread per notice nor a lost release (a lost
// release would pin its client port at the proxy).
class NoticeSender : public std::enable_shared_from_this<NoticeSender> {
 public:
  explicit NoticeSender(logutil::LoggerPtr log) : log_(std::move(log)) {}

  void Post(Effects::Notice n) {
    const void* key = n.proxy.get();
    std::lock_guard<std::mutex> lock(mu_);
    Line& line = lines_[key];
    line.waiting.push_back(std::move(n));
    ++queued_;
    startLocked(key, line);
  }

  size_t Queued() const {
    std::lock_guard<std::mutex> lock(mu_);
    return queued_;
  }

 private:
  struct Line {
    std::deque<Effects::Notice> waiting;
    bool sending = false;
  };

  // startLocked starts the proxy's sender task unless one runs. When no
  // thread can be started the notices stay queued, and the next notice (or
  // the end of another proxy's sending) tries again.
  void startLocked(const void* key, Line& line) {
    if (line.sending || line.waiting.empty()) return;
    line.sending = true;
    Error err = Go([self = shared_from_this(), key] { self->drain(key); });
    if (err) {
      line.sending = false;
      log_->Printf("cannot start sending %d notices to %s yet: %v", line.waiting.size(),
                   line.waiting.front().proxy->String(), err);
    }
  }

  void drain(const void* key) {
    for (;;) {
      Effects::Notice n;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = lines_.find(key);
        if (it->second.waiting.empty()) {
          lines_.erase(it);
          // Lines left waiting by a failed start get their chance now.
          for (auto& [k, l] : lines_) startLocked(k, l);
          return;
        }
        n = std::move(it->second.waiting.front());
        it->second.waiting.pop_front();
      }
      auto r = n.proxy->Call(n.method, ConnToMessage(n.xlation));
      {
        std::lock_guard<std::mutex> lock(mu_);
        --queued_;
      }
      if (r.ok()) continue;
      if (n.method == kMethodReleaseClientAddress) {
        log_->Printf("there was problem getting OLTCP to release conn %v: %v", n.client, r.error());
      } else {
        log_->Printf("there was a problem notifying OLTCP of unlateral client shutdown on %v: %v", n.client,
                     r.error());
      }
    }
  }

  logutil::LoggerPtr log_;
  mutable std::mutex mu_;  // guards lines_, queued_
  std::unordered_map<const void*, Line> lines_;
  size_t queued_ = 0;
};

namespace {

// peekTuple reads the tuple of a raw packet as far as its bytes allow, to
// choose the worker before the packet is decoded.
Conn peekTuple(std::span<const uint8_t> b) {
  Conn c;
  if (b.size() < 20 || (b[0] >> 4) != 4) return c;
  for (int i = 0; i < 4; ++i) {
    c.SrcIP[i] = b[12 + i];
    c.DstIP[i] = b[16 + i];
  }
  size_t ihl = (b[0] & 15u) * 4;
  if (ihl >= 20 && b.size() >= ihl + 4) {
    c.SrcPort = static_cast<uint16_t>(b[ihl] << 8 | b[ihl + 1]);
    c.DstPort = static_cast<uint16_t>(b[ihl + 2] << 8 | b[ihl + 3]);
  }
  return c;
}

template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

}  // namespace

Pipeline::Pipeline(PipelineOptions options)
    : opts_(std::move(options)),
      clock_(opts_.clock ? *opts_.clock : RealClock()),
      log_(opts_.logger ? opts_.logger : logutil::DiscardLogger()),
      pool_(std::make_shared<BufferPool>()),
      disp_(MakeChan<DispatcherMessage>(kQueueCapacity)),
      results_(MakeChan<SetupResultMsg>(opts_.config.maxPendingSetups)),
      errs_(MakeChan<ErrorItem>(kQueueCapacity)),
      stop_(MakeChan<Unit>(0)),
      limiter_(std::make_shared<CallLimiter>(opts_.maxCallsPerProxy)),
      notices_(std::make_shared<NoticeSender>(log_)) {
  if (!opts_.proxies) opts_.proxies = std::make_shared<ProxyTable>();
  for (int i = 0; i < kWorkers; ++i) work_.push_back(MakeChan<WorkItem>(kPoolBuffers + opts_.config.maxPendingSetups));
  dispatcher_ = std::make_unique<Dispatcher>(opts_.config, clock_, opts_.lookup, opts_.proxies,
                                             logutil::ForkLoggerWithPrefix(log_, "[tun_dispatch] "));
}

Pipeline::~Pipeline() { Shutdown(); }

void Pipeline::Start(PacketDevice* device) {
  if (started_.exchange(true)) return;
  device_ = device;
  Error err;
  for (int i = 0; i < kWorkers && !err; ++i) err = threads_.Go([this, i] { worker(i); });
  if (!err) err = threads_.Go([this] { dispatcherLoop(); });
  if (!err) err = threads_.Go([this] { errorHandler(); });
  if (err) {
    log_->Printf("cannot start the packet pipeline: %v", err);
    Stop();
  }
}

void Pipeline::Stop() {
  stop_->Close();
  if (PacketDevice* d = device_.load()) d->Interrupt();
}

void Pipeline::Shutdown() {
  if (shut_.exchange(true)) return;
  Stop();
  for (auto& w : work_) w->Close();
  disp_->Close();
  results_->Close();
  errs_->Close();
  threads_.Wait();
}

bool Pipeline::Post(DispatcherMessage m) { return disp_->Send(std::move(m)); }

size_t Pipeline::NoticesQueued() const { return notices_->Queued(); }

TableSizes Pipeline::Sizes() {
  auto reply = MakeChan<TableSizes>(1);
  if (!Post(StatusMsg{reply})) return {};
  return reply->Recv().value_or(TableSizes{});
}

size_t Pipeline::workerFor(const Conn& c) const { return std::hash<Conn>()(c) % kWorkers; }

Error Pipeline::RunReader() {
  int transient = 0;
  for (;;) {
    std::optional<Buffer*> buf;
    std::optional<Unit> stopped;
    auto s = Select({OnRecv(pool_->Free, &buf), OnRecv(stop_, &stopped)});
    if (s.index != 0 || !buf) return {};
    PacketPtr p;
    while (!p) {
      Offload off;
      auto n = device_.load()->Read(std::span<uint8_t>((*buf)->data() + kPacketHeadroom, kMaxPacketLen), &off);
      if (!n.ok()) {
        if (Is(n.error(), ErrTransientRead)) {
          if (++transient % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        pool_->Free->TrySend(*buf);
        return Errorf("tun device couldn't read packet received: %v", n.error());
      }
      transient = 0;
      if (*n == 0) {
        pool_->Free->TrySend(*buf);
        return {};
      }
      p = std::make_unique<PacketRec>(pool_, *buf, std::min(*n, kMaxPacketLen));
      p->off = off;
    }
    size_t w = workerFor(peekTuple(p->Bytes()));
    if (!work_[w]->Send(WorkItem{std::move(p), false, Conn{}})) return {};
  }
}

void Pipeline::worker(int index) {
  while (auto item = work_[index]->Recv()) {
    PacketPtr p = std::move(item->packet);
    if (!item->rewrite) {
      PacketError e = DecodePacket(p->Bytes(), &p->d);
      if (e != PacketError::kNone) {
        // IPv6 and non-TCP traffic is dropped without a word.
        if (!QuietPacketError(e, p->d)) errs_->Send(ErrorItem{std::move(p), NewError(PacketErrorText(e, p->d))});
        continue;
      }
      disp_->Send(DispatcherMessage(std::move(p)));
      continue;
    }
    const TCPChecksum sum = p->off.PartialChecksum() ? TCPChecksum::kPartial : TCPChecksum::kFull;
    if (RewritePacket(p->Bytes(), &p->d, item->xlation, sum) != PacketError::kNone) {
      errs_->Send(ErrorItem{std::move(p), NewError("packet could not be rewritten")});
      continue;
    }
    // A lost packet is retransmitted by its sender.
    (void)device_.load()->Write(p->Bytes().first(p->d.TotalLen), p->off);
  }
}

void Pipeline::dispatcherLoop() {
  ChanPtr<TimePoint> timer;
  TimePoint armedFor{};
  for (;;) {
    // Answers first: each frees a set-up slot, and none waits behind SYNs.
    for (;;) {
      auto r = results_->TryRecv();
      if (!r) break;
      Effects e;
      dispatcher_->SetupDone(r->gen, r->client, r->proxy, std::move(r->xlation), &e);
      execute(e);
    }
    auto next = dispatcher_->NextTimer();
    if (!next) {
      timer = nullptr;
    } else if (!timer || *next != armedFor) {
      armedFor = *next;
      timer = clock_.After(std::max(Duration::zero(), Duration(*next - clock_.Now())));
    }
    std::optional<DispatcherMessage> msg;
    std::optional<SetupResultMsg> result;
    std::optional<TimePoint> fired;
    Effects e;
    auto s = Select({OnRecv(disp_, &msg), OnRecv(results_, &result), OnRecv(timer, &fired)});
    if (s.index == 2) {
      timer = nullptr;
      dispatcher_->RunTimers(&e);
      execute(e);
      continue;
    }
    if (s.index == 1) {
      if (!result) return;  // closed
      dispatcher_->SetupDone(result->gen, result->client, result->proxy, std::move(result->xlation), &e);
      execute(e);
      continue;
    }
    if (!msg) return;  // closed
    handle(*msg, &e);
    execute(e);
  }
}

void Pipeline::handle(DispatcherMessage& msg, Effects* e) {
  std::visit(overloaded{
                 [&](PacketPtr& p) { dispatcher_->Packet(std::move(p), e); },
                 [&](SetupResultMsg& r) { dispatcher_->SetupDone(r.gen, r.client, r.proxy, std::move(r.xlation), e); },
                 [&](ProxyConnectedMsg& m) { dispatcher_->ProxyConnected(m.conn); },
                 [&](ProxyClosedMsg& m) { dispatcher_->ProxyClosed(m.conn); },
                 [&](ProxyActivatedMsg& m) { dispatcher_->ProxyActivated(m.session); },
                 [&](ProxyDeactivatedMsg& m) { dispatcher_->ProxyDeactivated(m.session); },
                 [&](StatusMsg& m) {
                   m.reply->TrySend(
                       TableSizes{dispatcher_->Connections(), dispatcher_->ReverseEntries(), opts_.proxies->Size()});
                 },
             },
             msg);
}

void Pipeline::execute(Effects& e) {
  for (auto& f : e.forward) {
    // Never wait on a worker (it may be waiting on this loop): a queue that is
    // full, which its capacity makes all but impossible, costs the packet.
    size_t w = workerFor(f.packet->conn);
    if (!work_[w]->TrySend(WorkItem{std::move(f.packet), true, f.xlation})) {
      log_->Printf("worker queue full: packet dropped");
    }
  }
  for (auto& f : e.failed) errs_->Send(ErrorItem{std::move(f.packet), std::move(f.err)});
  for (auto& s : e.setups) {
    if (!limiter_->Acquire(s.proxy.get())) {
      Effects more;
      dispatcher_->SetupDone(
          s.gen, s.client, s.proxy,
          Errorf("there was problem getting a translation for %s :%s", s.client, "too many requests outstanding"),
          &more);
      execute(more);
      continue;
    }
    // The call waits for the proxy in its own task; the answer comes back as
    // a message, and the set-up deadline is the dispatcher's own timer.
    Error err = Go([results = results_, limiter = limiter_, s] {
      auto r = s.proxy->Call(kMethodGetTranslation, ConnToMessage(s.client));
      Result<Conn> x = r.ok() ? MessageToConn(*r)
                              : Result<Conn>(Errorf("there was problem getting a translation for %s :%s", s.client,
                                                    r.error()));
      limiter->Release(s.proxy.get());
      results->Send(SetupResultMsg{s.gen, s.client, s.proxy, std::move(x)});
    });
    if (err) {
      limiter_->Release(s.proxy.get());
      Effects more;
      dispatcher_->SetupDone(s.gen, s.client, s.proxy,
                             Errorf("there was problem getting a translation for %s :%v", s.client, err), &more);
      execute(more);
    }
  }
  for (auto& n : e.notices) notices_->Post(std::move(n));
}

void Pipeline::errorHandler() {
  auto log = logutil::ForkLoggerWithPrefix(log_, "[tun_error_handler]");
  TimePoint window = clock_.Now();
  int logged = 0, skipped = 0;
  while (auto item = errs_->Recv()) {
    // Anyone on the machine can send packets into the network: bound the lines.
    TimePoint now = clock_.Now();
    if (now - window >= std::chrono::seconds(10)) {
      if (skipped > 0) log->Printf("%d more packet errors were not logged", skipped);
      window = now;
      logged = skipped = 0;
    }
    if (logged >= opts_.errorLinesPer10s) {
      ++skipped;
    } else {
      ++logged;
      const PacketRec& p = *item->packet;
      if (p.conn == Conn{}) {
        log->Printf("%s:%d -> %s:%d [%d]: %s", IPv4Text(p.d.SrcIP), p.d.SrcPort, IPv4Text(p.d.DstIP), p.d.DstPort,
                    p.d.Protocol, item->err);
      } else {
        log->Printf("%s: %s", p.conn, item->err);
      }
    }
    ++packetErrors_;
  }
}

}  // namespace ostra::oltun

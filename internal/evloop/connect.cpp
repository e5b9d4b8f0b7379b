// TCP connects on the loop. Numeric addresses are used at once; a name is
// looked up by getaddrinfo on a short-lived thread of its own (the lookup
// blocks), whose answer comes back to the loop through Post. Each address is
// tried in turn until one connects, all within one deadline. The sockets
// themselves are the system's part (connect_os.h).
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/format.h"
#include "internal/evloop/connect.h"
#include "internal/evloop/connect_os.h"

namespace ostra::evloop {

namespace {

bool SplitHostPort(const std::string& hp, std::string* host, std::string* port) {
  size_t colon = hp.rfind(':');
  if (colon == std::string::npos) return false;
  *host = hp.substr(0, colon);
  *port = hp.substr(colon + 1);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  return !port->empty();
}

}  // namespace

// State lives on the loop thread; the lookup thread and Cancel reach it only
// through Post, holding a weak reference.
struct Connect::State : std::enable_shared_from_this<State> {
  State(Loop& l, std::string hp, Done d)
      : loop(l),
        host_port(std::move(hp)),
        done(std::move(d)),
        timer(l,
              [this] {
                Finish(WrapError(Sprintf("dial tcp %s: %s", host_port, ErrDeadlineExceeded), ErrDeadlineExceeded));
              }),
        check(l, [this] { OnCheck(); }) {}
  ~State() { CloseSocket(); }

  Loop& loop;
  const std::string host_port;
  Done done;
  Timer timer;  // the deadline
  Timer check;  // the pending connect's own check, where the system needs one
  std::vector<connectos::Address> addrs;
  size_t next = 0;
  int fd = -1;
  std::unique_ptr<Watcher> watcher;
  Error last;
  bool finished = false;

  void CloseSocket() {
    watcher.reset();
    check.Cancel();
    if (fd >= 0) connectos::CloseSocket(fd);
    fd = -1;
  }

  // Finish ends the connect once: the socket goes to `done`, or the error does.
  void Finish(Result<int> r) {
    if (finished) return;
    finished = true;
    timer.Cancel();
    check.Cancel();
    watcher.reset();
    if (!r.ok()) CloseSocket();
    fd = -1;  // handed over (or closed)
    Done d = std::move(done);
    d(std::move(r));  // may destroy the Connect and this state: nothing after it
  }

  void TryNext() {
    while (next < addrs.size()) {
      const connectos::Address& a = addrs[next++];
      CloseSocket();
      auto s = connectos::OpenSocket(a.family, host_port);
      if (!s.ok()) {
        last = s.error();
        continue;
      }
      fd = *s;
      int err = connectos::BeginConnect(fd, a);
      if (err == 0) return Connected();
      if (err == connectos::kPending) {
        watcher = std::make_unique<Watcher>(loop, fd, [this](uint32_t) { OnWritable(); });
        if (Error e = watcher->SetInterest(kWritable)) {
          last = e;
          continue;
        }
        if (auto every = connectos::PendingCheckEvery(); every.count() > 0) check.ArmAfter(every);
        return;
      }
      last = Errorf("dial tcp %s: connect: %s", host_port, connectos::ErrorText(err));
    }
    CloseSocket();
    Finish(last ? last : Errorf("dial tcp %s: no address", host_port));
  }

  void OnWritable() {
    int err = connectos::ConnectResult(fd);
    if (err == 0) return Connected();
    Failed(err);
  }

  void OnCheck() {
    int err = 0;
    switch (connectos::PendingOutcome(fd, &err)) {
      case 0:
        check.ArmAfter(connectos::PendingCheckEvery());
        return;
      case 1:
        return Connected();
      default:
        return Failed(err);
    }
  }

  void Failed(int err) {
    last = Errorf("dial tcp %s: connect: %s", host_port, connectos::ErrorText(err));
    TryNext();
  }

  void Connected() {
    watcher.reset();
    check.Cancel();
    SetStreamOptions(fd);
    int connected = fd;
    fd = -1;
    Finish(connected);
  }
};

std::unique_ptr<Connect> Connect::Start(Loop& loop, const std::string& host_port, Clock::time_point deadline,
                                        Done done) {
  auto s = std::make_shared<State>(loop, host_port, std::move(done));
  std::unique_ptr<Connect> c(new Connect(s));
  s->timer.ArmAt(deadline);
  std::string host, port;
  if (Error e = StartSockets()) {
    s->last = Errorf("dial tcp %s: %w", host_port, e);
  } else if (!SplitHostPort(host_port, &host, &port)) {
    s->last = Errorf("dial tcp %s: missing port in address", host_port);
  } else if (connectos::IsNumeric(host)) {
    auto addrs = connectos::Lookup(host_port, host, port, true);
    if (addrs.ok()) {
      s->addrs = std::move(addrs.value());
    } else {
      s->last = addrs.error();
    }
  } else {
    // The lookup blocks: it runs on a thread of its own and posts its answer.
    std::weak_ptr<State> weak = s;
    std::weak_ptr<Loop> wloop = loop.shared_from_this();
    std::thread([weak, wloop, host_port, host, port] {
      auto addrs = connectos::Lookup(host_port, host, port, false);
      if (auto l = wloop.lock()) {
        l->Post([weak, addrs = std::move(addrs)]() mutable {
          auto st = weak.lock();
          if (!st || st->finished) return;
          if (!addrs.ok()) return st->Finish(addrs.error());
          st->addrs = std::move(addrs.value());
          st->TryNext();
        });
      }
    }).detach();
    return c;
  }
  // Numeric (or malformed): begin on the next turn, so `done` never runs
  // before Start has returned.
  std::weak_ptr<State> weak = s;
  loop.Post([weak] {
    auto st = weak.lock();
    if (!st || st->finished) return;
    st->TryNext();
  });
  return c;
}

Connect::~Connect() {
  s_->finished = true;  // abandoned: `done` never runs
}

void Connect::Cancel() {
  std::weak_ptr<State> weak = s_;
  Loop& loop = s_->loop;
  loop.Post([weak] {
    auto st = weak.lock();
    if (!st || st->finished) return;
    st->Finish(WrapError(Sprintf("dial tcp %s: %s", st->host_port, ErrCanceled), ErrCanceled));
  });
}

}  // namespace ostra::evloop

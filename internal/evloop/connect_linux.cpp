// TCP connects on the loop. Numeric addresses are used at once; a name is
// looked up by getaddrinfo on a short-lived thread of its own (the lookup
// blocks), whose answer comes back to the loop through Post.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/format.h"
#include "internal/base/oserror.h"
#include "internal/evloop/connect.h"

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

struct Address {
  int family;
  sockaddr_storage addr;
  socklen_t len;
};

// Lookup resolves host and port; numeric_only stops at names.
Result<std::vector<Address>> Lookup(const std::string& host_port, const std::string& host, const std::string& port,
                                    bool numeric_only) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (numeric_only) hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) return Errorf("dial tcp %s: lookup %s: %s", host_port, host, gai_strerror(gai));
  std::vector<Address> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    Address a{ai->ai_family, {}, static_cast<socklen_t>(ai->ai_addrlen)};
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    out.push_back(a);
  }
  freeaddrinfo(res);
  return out;
}

bool IsNumeric(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

}  // namespace

void SetStreamOptions(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int idle = 30, interval = 10, count = 3;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// State lives on the loop thread; the lookup thread and Cancel reach it only
// through Post, holding a weak reference.
struct Connect::State : std::enable_shared_from_this<State> {
  State(Loop& l, std::string hp, Done d) : loop(l), host_port(std::move(hp)), done(std::move(d)), timer(l, [this] {
    Finish(WrapError(Sprintf("dial tcp %s: %s", host_port, ErrDeadlineExceeded), ErrDeadlineExceeded));
  }) {}
  ~State() { CloseSocket(); }

  Loop& loop;
  const std::string host_port;
  Done done;
  Timer timer;
  std::vector<Address> addrs;
  size_t next = 0;
  int fd = -1;
  std::unique_ptr<Watcher> watcher;
  Error last;
  bool finished = false;

  void CloseSocket() {
    watcher.reset();
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // Finish ends the connect once: the socket goes to `done`, or the error does.
  void Finish(Result<int> r) {
    if (finished) return;
    finished = true;
    timer.Cancel();
    watcher.reset();
    if (!r.ok()) CloseSocket();
    fd = -1;  // handed over (or closed)
    Done d = std::move(done);
    d(std::move(r));  // may destroy the Connect and this state: nothing after it
  }

  void TryNext() {
    while (next < addrs.size()) {
      const Address& a = addrs[next++];
      CloseSocket();
      fd = ::socket(a.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) {
        last = Errorf("dial tcp %s: socket: %s", host_port, ErrnoText(errno));
        continue;
      }
      int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len);
      int err = r == 0 ? 0 : errno;
      if (err == 0) return Connected();
      if (err == EINPROGRESS || err == EINTR) {
        watcher = std::make_unique<Watcher>(loop, fd, [this](uint32_t) { OnWritable(); });
        if (Error e = watcher->SetInterest(kWritable)) {
          last = e;
          continue;
        }
        return;
      }
      last = Errorf("dial tcp %s: connect: %s", host_port, ErrnoText(err));
    }
    CloseSocket();
    Finish(last ? last : Errorf("dial tcp %s: no address", host_port));
  }

  void OnWritable() {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0) return Connected();
    last = Errorf("dial tcp %s: connect: %s", host_port, ErrnoText(err));
    TryNext();
  }

  void Connected() {
    watcher.reset();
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
  if (!SplitHostPort(host_port, &host, &port)) {
    s->last = Errorf("dial tcp %s: missing port in address", host_port);
  } else if (IsNumeric(host)) {
    auto addrs = Lookup(host_port, host, port, true);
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
      auto addrs = Lookup(host_port, host, port, false);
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

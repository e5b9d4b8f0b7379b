// TCP connects on the loop, on Winsock. Numeric addresses are used at once;
// a name is looked up by getaddrinfo on a short-lived thread of its own (the
// lookup blocks), whose answer comes back to the loop through Post. Errors
// read as the Linux build's ("dial tcp 127.0.0.1:1: connect: connection
// refused").
//
// WSAPoll on older Windows never reports a non-blocking connect that failed,
// so a pending connect is also checked every kPendingCheck with a
// zero-timeout select, whose exception set does report the failure, and
// SO_ERROR for its reason: a refused connect ends promptly, never at the
// deadline.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <cstring>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/format.h"
#include "internal/evloop/connect.h"
#include "internal/evloop/pending_connect_windows.h"
#include "internal/evloop/sockerr_windows.h"

namespace ostra::evloop {

namespace {

constexpr auto kPendingCheck = std::chrono::milliseconds(100);

SOCKET AsSocket(int fd) { return static_cast<SOCKET>(static_cast<uintptr_t>(static_cast<unsigned int>(fd))); }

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
  int len;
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
  if (gai != 0) return Errorf("dial tcp %s: lookup %s: %s", host_port, host, LookupErrorText(gai));
  std::vector<Address> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    Address a{ai->ai_family, {}, static_cast<int>(ai->ai_addrlen)};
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

int PendingConnectOutcome(int fd, int* err) {
  SOCKET s = AsSocket(fd);
  fd_set wr, ex;
  FD_ZERO(&wr);
  FD_ZERO(&ex);
  FD_SET(s, &wr);
  FD_SET(s, &ex);
  timeval zero{0, 0};
  int n = ::select(0, nullptr, &wr, &ex, &zero);
  if (n == SOCKET_ERROR) {
    *err = ::WSAGetLastError();
    return -1;
  }
  int so_error = 0;
  int len = sizeof so_error;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) != 0) {
    *err = ::WSAGetLastError();
    return -1;
  }
  if (so_error != 0) {
    *err = so_error;
    return -1;
  }
  if (FD_ISSET(s, &ex)) {
    *err = WSAECONNREFUSED;  // failed with no reason kept: the usual one
    return -1;
  }
  return FD_ISSET(s, &wr) ? 1 : 0;
}

void SetStreamOptions(int fd) {
  SOCKET s = AsSocket(fd);
  BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  // Keepalive probes after 30 s of silence, every 10 s, 3 unanswered. The
  // probe count is a socket option from Windows 10 1703 on (the mingw
  // headers lack its name); before that Windows gives up after 10 probes.
  ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&one), sizeof one);
  tcp_keepalive ka{};
  ka.onoff = 1;
  ka.keepalivetime = 30 * 1000;
  ka.keepaliveinterval = 10 * 1000;
  DWORD returned = 0;
  ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned, nullptr, nullptr);
  constexpr int kTcpKeepCount = 16;  // TCP_KEEPCNT in the Windows SDK
  DWORD count = 3;
  ::setsockopt(s, IPPROTO_TCP, kTcpKeepCount, reinterpret_cast<const char*>(&count), sizeof count);
}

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
  Timer check;  // the pending connect's own check, every kPendingCheck
  std::vector<Address> addrs;
  size_t next = 0;
  SOCKET sock = INVALID_SOCKET;
  std::unique_ptr<Watcher> watcher;
  Error last;
  bool finished = false;

  void CloseSocket() {
    watcher.reset();
    check.Cancel();
    if (sock != INVALID_SOCKET) ::closesocket(sock);
    sock = INVALID_SOCKET;
  }

  // Finish ends the connect once: the socket goes to `done`, or the error does.
  void Finish(Result<int> r) {
    if (finished) return;
    finished = true;
    timer.Cancel();
    check.Cancel();
    watcher.reset();
    if (!r.ok()) CloseSocket();
    sock = INVALID_SOCKET;  // handed over (or closed)
    Done d = std::move(done);
    d(std::move(r));  // may destroy the Connect and this state: nothing after it
  }

  void TryNext() {
    while (next < addrs.size()) {
      const Address& a = addrs[next++];
      CloseSocket();
      sock = ::WSASocketW(a.family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
      if (sock == INVALID_SOCKET) {
        last = Errorf("dial tcp %s: socket: %s", host_port, WinsockErrorText(::WSAGetLastError()));
        continue;
      }
      u_long on = 1;
      if (::ioctlsocket(sock, FIONBIO, &on) != 0) {
        last = Errorf("dial tcp %s: socket: %s", host_port, WinsockErrorText(::WSAGetLastError()));
        continue;
      }
      int r = ::connect(sock, reinterpret_cast<const sockaddr*>(&a.addr), a.len);
      int err = r == 0 ? 0 : ::WSAGetLastError();
      if (err == 0) return Connected();
      if (err == WSAEWOULDBLOCK || err == WSAEINPROGRESS || err == WSAEINTR) {
        watcher = std::make_unique<Watcher>(loop, static_cast<int>(sock), [this](uint32_t) { OnWritable(); });
        if (Error e = watcher->SetInterest(kWritable)) {
          last = e;
          continue;
        }
        check.ArmAfter(kPendingCheck);
        return;
      }
      last = Errorf("dial tcp %s: connect: %s", host_port, WinsockErrorText(err));
    }
    CloseSocket();
    Finish(last ? last : Errorf("dial tcp %s: no address", host_port));
  }

  void OnWritable() {
    int err = 0;
    int len = sizeof err;
    if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) err = ::WSAGetLastError();
    if (err == 0) return Connected();
    Failed(err);
  }

  void OnCheck() {
    int err = 0;
    switch (PendingConnectOutcome(static_cast<int>(sock), &err)) {
      case 0:
        check.ArmAfter(kPendingCheck);
        return;
      case 1:
        return Connected();
      default:
        return Failed(err);
    }
  }

  void Failed(int err) {
    last = Errorf("dial tcp %s: connect: %s", host_port, WinsockErrorText(err));
    TryNext();
  }

  void Connected() {
    watcher.reset();
    check.Cancel();
    SetStreamOptions(static_cast<int>(sock));
    int connected = static_cast<int>(sock);
    sock = INVALID_SOCKET;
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

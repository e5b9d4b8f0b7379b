// The Windows part of the event loop: WSAPoll over the watched sockets and a
// loopback TCP pair that wakes the loop for posted work and for Stop.
//
// Why WSAPoll and not an I/O completion port: the loop's contract is
// level-triggered readiness ("this socket can be read now"), and its users
// call recv/send themselves when told so. WSAPoll answers exactly that
// question. A completion port reports finished operations instead, so every
// watcher would need an overlapped zero-byte read (or AFD polling) re-issued
// after each event and buffers owned by the loop, turning the readiness
// contract into a completion one behind its back. WSAPoll's cost is
// O(watched sockets) per turn; the set is rebuilt only when a watcher
// changes. Measured with evloop_bench under Wine 8 (which runs WSAPoll
// through its server, so no figure for Windows itself): a posted round trip
// costs about 90 times the epoll loop's on the same machine, and with 1,000
// idle watched sockets about 320 times.
//
// Two habits of WSAPoll are handled here:
// - A peer's orderly close is reported as POLLHUP on every call, whatever
//   the interest, where Linux reports only "readable" and only when reading
//   is wanted. A POLLHUP is told apart by a one-byte peek: a reset is a
//   hang-up with an error (as on Linux); an orderly end is "readable". If
//   such a socket is not being read, it is left out of the poll set (checked
//   again every kParkedRecheck) so that the loop does not spin.
// - A failed non-blocking connect is not reported at all by WSAPoll on older
//   Windows; connect_windows.cpp checks pending connects itself.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_set>

#include "internal/base/format.h"
#include "internal/evloop/loop.h"
#include "internal/evloop/sockerr_windows.h"

namespace ostra::evloop {

namespace {

// How often a socket left out of the poll set after an orderly close is
// polled again (for a reset that follows, or a new interest).
constexpr auto kParkedRecheck = std::chrono::milliseconds(50);

SOCKET AsSocket(int fd) { return static_cast<SOCKET>(static_cast<uintptr_t>(static_cast<unsigned int>(fd))); }

void CloseSocket(SOCKET s) {
  if (s != INVALID_SOCKET) ::closesocket(s);
}

bool SetNonBlocking(SOCKET s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0;
}

Error SocketError(const char* op) {
  int code = ::WSAGetLastError();
  return Errorf("%s: %s", op, WinsockErrorText(code));
}

// MakeWakePair connects two loopback TCP sockets. The accepted end must be
// the one this process connected: another local program could connect to
// the short-lived listener first, so any stranger is closed and waited past.
Error MakeWakePair(SOCKET* read_end, SOCKET* write_end) {
  *read_end = *write_end = INVALID_SOCKET;
  SOCKET ln = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (ln == INVALID_SOCKET) return SocketError("wake-up socket");
  BOOL exclusive = TRUE;
  ::setsockopt(ln, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (::bind(ln, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ln, 4) != 0 ||
      ::getsockname(ln, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Error e = SocketError("wake-up listener");
    CloseSocket(ln);
    return e;
  }
  SOCKET w = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (w == INVALID_SOCKET || ::connect(w, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Error e = SocketError("wake-up connect");
    CloseSocket(w);
    CloseSocket(ln);
    return e;
  }
  sockaddr_in mine{};
  int mine_len = sizeof mine;
  ::getsockname(w, reinterpret_cast<sockaddr*>(&mine), &mine_len);
  SOCKET r = INVALID_SOCKET;
  for (int attempt = 0; attempt < 8 && r == INVALID_SOCKET; ++attempt) {
    sockaddr_in peer{};
    int peer_len = sizeof peer;
    SOCKET a = ::accept(ln, reinterpret_cast<sockaddr*>(&peer), &peer_len);
    if (a == INVALID_SOCKET) break;
    if (peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr) {
      r = a;
    } else {
      CloseSocket(a);  // not ours
    }
  }
  CloseSocket(ln);
  if (r == INVALID_SOCKET) {
    CloseSocket(w);
    return Errorf("wake-up pair: the loopback connection was not accepted");
  }
  BOOL one = TRUE;
  ::setsockopt(w, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  if (!SetNonBlocking(r) || !SetNonBlocking(w)) {
    Error e = SocketError("wake-up pair");
    CloseSocket(r);
    CloseSocket(w);
    return e;
  }
  *read_end = r;
  *write_end = w;
  return Error();
}

short ToPoll(uint32_t interest) {
  short ev = 0;
  if (interest & kReadable) ev |= POLLRDNORM;
  if (interest & kWritable) ev |= POLLWRNORM;
  return ev;
}

// HangupEvents tells an orderly end of the peer's sending (readable, as
// Linux reports it) from a reset (hang-up and error, with readable so that a
// reader learns of it by its own recv).
uint32_t HangupEvents(SOCKET s) {
  char byte;
  int n = ::recv(s, &byte, 1, MSG_PEEK);
  if (n >= 0) return kReadable;
  int code = ::WSAGetLastError();
  if (code == WSAEWOULDBLOCK) return kReadable;
  return kReadable | kHangup | kError;
}

void SetThreadName(const std::string& name) {
  // SetThreadDescription (Windows 10 1607) is looked up: older systems and
  // Wine builds without it simply leave the thread unnamed.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  auto fn = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")));
  if (fn == nullptr) return;
  std::wstring wide(name.begin(), name.end());
  fn(::GetCurrentThread(), wide.c_str());
}

}  // namespace

Error StartSockets() {
  static std::once_flag once;
  static int result = 0;
  std::call_once(once, [] {
    WSADATA data;
    // Never undone: sockets stay usable for the life of the process.
    result = ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (result != 0) return Errorf("WSAStartup: %s", WinsockErrorText(result));
  return Error();
}

struct Loop::Poller {
  SOCKET wake_read = INVALID_SOCKET;
  SOCKET wake_write = INVALID_SOCKET;
  // The poll set: entry 0 is the wake-up socket, then the registered
  // watchers not parked, with their ids at the same index in `ids`.
  std::vector<WSAPOLLFD> fds;
  std::vector<uint64_t> ids;
  bool dirty = true;  // a watcher changed: rebuild the set before the next wait
  // Watchers left out after an orderly close while not reading, and when
  // they go back into the set.
  std::unordered_set<uint64_t> parked;
  Clock::time_point recheck_at{};
};

Loop::Loop() : poller_(std::make_unique<Poller>()) {}

Result<std::shared_ptr<Loop>> Loop::Start(const std::string& name) {
  if (Error e = StartSockets()) return e;
  std::shared_ptr<Loop> loop(new Loop());
  Poller& p = *loop->poller_;
  if (Error e = MakeWakePair(&p.wake_read, &p.wake_write)) return e;
  Loop* raw = loop.get();
  loop->thread_ = std::thread([raw, name] {
    SetThreadName(name.substr(0, 15));
    raw->Run();
  });
  loop->thread_id_.store(loop->thread_.get_id());
  return loop;
}

Loop::~Loop() {
  if (InLoop()) {
    std::fprintf(stderr, "evloop: a loop was destroyed on its own thread\n");
    std::abort();
  }
  Stop();
  CloseSocket(poller_->wake_read);
  CloseSocket(poller_->wake_write);
  // Work that never ran is dropped here, off the (ended) loop thread.
  std::vector<Callback> dropped;
  std::lock_guard<std::mutex> lock(mu_);
  dropped.swap(posted_);
}

void Loop::Wake() {
  if (poller_->wake_write == INVALID_SOCKET) return;
  char one = 1;
  // A full buffer (WSAEWOULDBLOCK) already wakes the loop.
  ::send(poller_->wake_write, &one, 1, 0);
}

void Loop::Run() {
  Poller& p = *poller_;
  while (!stopping_.load()) {
    if (p.dirty) {
      p.fds.clear();
      p.ids.clear();
      p.fds.push_back(WSAPOLLFD{p.wake_read, POLLRDNORM, 0});
      p.ids.push_back(0);
      for (const auto& [id, w] : watchers_) {
        if (!w->registered_ || p.parked.count(id) != 0) continue;
        p.fds.push_back(WSAPOLLFD{AsSocket(w->fd_), ToPoll(w->interest_), 0});
        p.ids.push_back(id);
      }
      p.dirty = false;
    }
    int timeout = NextTimeoutMs();
    if (!p.parked.empty()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(p.recheck_at - Clock::now()).count();
      left = std::max<int64_t>(left, 0);
      if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
    }
    int n = ::WSAPoll(p.fds.data(), static_cast<ULONG>(p.fds.size()), timeout);
    if (n == SOCKET_ERROR) {
      int code = ::WSAGetLastError();
      if (code == WSAEINTR) continue;
      std::fprintf(stderr, "evloop: WSAPoll: %s\n", WinsockErrorText(code).c_str());
      std::abort();
    }
    now_ = Clock::now();
    ++turns_;
    if (!p.parked.empty() && now_ >= p.recheck_at) {
      p.parked.clear();
      p.dirty = true;
    }
    // The set stays as it was during the callbacks; changes mark it dirty.
    for (size_t i = 0; i < p.fds.size() && n > 0 && !stopping_.load(); ++i) {
      const short re = p.fds[i].revents;
      if (re == 0) continue;
      --n;
      if (i == 0) {
        char drain[64];
        while (::recv(p.wake_read, drain, sizeof drain, 0) > 0) {
        }
        continue;
      }
      // A watcher removed by an earlier callback of this turn is skipped
      // before its socket (perhaps closed since) is looked at.
      const uint64_t id = p.ids[i];
      auto it = watchers_.find(id);
      if (it == watchers_.end()) continue;
      uint32_t events = 0;
      if (re & POLLRDNORM) events |= kReadable;
      if (re & POLLWRNORM) events |= kWritable;
      if (re & (POLLERR | POLLNVAL)) events |= kError;
      if (re & POLLHUP) events |= HangupEvents(p.fds[i].fd);
      if ((events & (it->second->interest_ | kHangup | kError)) == 0 && (re & POLLHUP)) {
        // An orderly close nobody reads yet: reported again on every call.
        if (p.parked.empty()) p.recheck_at = now_ + kParkedRecheck;
        p.parked.insert(id);
        p.dirty = true;
        continue;
      }
      Dispatch(id, events);
    }
    if (stopping_.load()) break;
    RunTimers();
    RunPosted();
  }
}

Watcher::~Watcher() {
  if (registered_) {
    loop_.poller_->parked.erase(id_);
    loop_.poller_->dirty = true;
  }
  loop_.watchers_.erase(id_);
  if (loop_.running_ == this) loop_.dead_io_ = std::move(cb_);
}

Error Watcher::SetInterest(uint32_t interest) {
  interest &= kReadable | kWritable;
  if (registered_ && interest == interest_) return Error();
  if (!registered_) {
    // WSAPoll takes sockets only: say so now rather than at the next wait.
    int type = 0;
    int len = sizeof type;
    if (::getsockopt(AsSocket(fd_), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) != 0) {
      return Errorf("watch socket %d: %s", fd_, WinsockErrorText(::WSAGetLastError()));
    }
  }
  registered_ = true;
  interest_ = interest;
  loop_.poller_->parked.erase(id_);
  loop_.poller_->dirty = true;
  return Error();
}

}  // namespace ostra::evloop

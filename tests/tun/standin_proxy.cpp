// A stand-in for a user's TCP proxy, for the TUN service's process tests. It
// listens on 100.64.1.2 (greeting each diverted connection with its own
// session, then echoing every byte), keeps its RPC connection to the TUN
// service's tunnel endpoint and serves the TCPProxy methods the service calls
// or relays: translations 100.64.1.3:<port> -> 100.64.1.2:<listener port>,
// releases and aborts (printed), the registered broker, temporary insecure
// mode. Every event is a line on standard output; any failure of its own
// ends it with a message and status 1. With STANDIN_TOTALS=1 in its
// environment the translations, releases, aborts and accepted connections are
// counted instead, in a line "totals translated <t> released <r> aborted <a>
// held <h>" printed whenever they change (h: client ports given and not yet
// released), so that thousands of connections do not fill the test's pipe.
//
// "tun_standin_proxy client <ip> <port> <bytes>" is the test's ordinary
// program instead: it connects, prints the greeting, sends that many bytes
// and checks that the same bytes come back. "burst <ip> <port> <n>" opens n
// connections at once and "series <ip> <port> <n>" n in a row, each reading
// its greeting and closing; both print "connections: <ok> ok <refused>
// refused <other> other" (a refusal is a clean one: the connection was reset
// or refused, or timed out while trying). "hold <socket> <n>" opens n
// connections to a local socket, prints "holding <n>" and keeps them until
// it is stopped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/oltun/conn.h"
#include "internal/rpcutil/rpc.h"

namespace {

using ostra::Errorf;
using ostra::Result;
using ostra::Sprintf;
using ostra::rpcutil::Message;

std::mutex g_out;
const bool g_totalsOnly = std::getenv("STANDIN_TOTALS") != nullptr;

// Totals of the per-connection events, and the client ports held.
std::mutex g_totalsMu;
int g_translated = 0, g_released = 0, g_aborted = 0;
std::set<uint16_t> g_held;

void say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_out);
  std::string l = line + "\n";
  (void)!::write(1, l.data(), l.size());
}

[[noreturn]] void die(const std::string& why) {
  std::string l = "tun_standin_proxy: " + why + "\n";
  (void)!::write(2, l.data(), l.size());
  std::_Exit(1);
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// event records one per-connection event: a line of its own, or a change of
// the totals.
void event(const std::string& line, int* counter, int holdPort, int releasePort) {
  if (!g_totalsOnly) {
    say(line);
    return;
  }
  std::lock_guard<std::mutex> lock(g_totalsMu);
  if (counter) ++*counter;
  if (holdPort >= 0) g_held.insert(static_cast<uint16_t>(holdPort));
  if (releasePort >= 0) g_held.erase(static_cast<uint16_t>(releasePort));
}

// reportTotals prints the totals whenever they have changed.
void reportTotals() {
  std::string last;
  for (;;) {
    std::string now;
    {
      std::lock_guard<std::mutex> lock(g_totalsMu);
      now = Sprintf("totals translated %d released %d aborted %d held %d", g_translated, g_released, g_aborted,
                    g_held.size());
    }
    if (now != last) say(now);
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

void serve(int fd, std::string session) {
  std::string hello = "proxy " + session + "\n";
  if (writeAll(fd, hello.data(), hello.size())) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0 || !writeAll(fd, buf, static_cast<size_t>(n))) break;
    }
  }
  ::close(fd);
}

int runProxy() {
  const std::string session = Sprintf("uid:%d", ::geteuid());
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "100.64.1.2", &a.sin_addr);
  bool bound = false;
  for (int i = 0; i < 100 && !bound; ++i) {  // the address comes with the service's adapter
    bound = ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!bound || ::listen(lfd, 4096) != 0) die(Sprintf("cannot listen on 100.64.1.2: %s", std::strerror(errno)));
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t port = ntohs(a.sin_port);

  std::atomic<int> next{40001 + static_cast<int>(::geteuid() % 100) * 100};
  auto broker = std::make_shared<std::string>();
  auto mu = std::make_shared<std::mutex>();
  ostra::rpcutil::HandlerMap h;
  h["TCPProxy.GetTranslation"] = [&next, port](const Message& m) -> Result<Message> {
    auto k = ostra::oltun::MessageToConn(m);
    if (!k.ok()) return k.error();
    ostra::oltun::Conn t{{100, 64, 1, 3}, static_cast<uint16_t>(next++), {100, 64, 1, 2}, port};
    event("translate " + k->String() + " => " + t.String(), &g_translated, t.SrcPort, -1);
    return ostra::oltun::ConnToMessage(t);
  };
  h["TCPProxy.ReleaseClientAddress"] = [](const Message& m) -> Result<Message> {
    auto t = ostra::oltun::MessageToConn(m);
    if (!t.ok()) die("release of a malformed translation: " + t.error().Text());
    event("release " + t->String(), &g_released, -1, t->SrcPort);
    return Message{};
  };
  h["TCPProxy.AbortAuthentication"] = [](const Message& m) -> Result<Message> {
    event("abort " + ostra::oltun::MessageToConn(m)->String(), &g_aborted, -1, -1);
    return Message{};
  };
  h["TCPProxy.SetTargetBroker"] = [broker, mu](const Message& m) -> Result<Message> {
    std::lock_guard<std::mutex> lock(*mu);
    *broker = m.at("TargetBroker");
    say("broker set " + *broker);
    return Message{};
  };
  h["TCPProxy.GetTargetBroker"] = [broker, mu](const Message&) -> Result<Message> {
    std::lock_guard<std::mutex> lock(*mu);
    return Message{{"TargetBroker", *broker}};
  };
  h["TCPProxy.ClearTargetBroker"] = [broker, mu](const Message&) -> Result<Message> {
    std::lock_guard<std::mutex> lock(*mu);
    broker->clear();
    say("broker cleared");
    return Message{};
  };
  h["TCPProxy.TempAllowInsecure"] = [](const Message& m) -> Result<Message> {
    int seconds = std::atoi(m.at("Seconds").c_str());
    if (seconds < 1 || seconds > 300) return ostra::NewError("seconds must be between 1 and 300");
    say(Sprintf("insecure %d", seconds));
    return Message{};
  };
  auto& rpc = ostra::rpcutil::DefaultRPCSystem();
  auto conn = rpc.Dial(rpc.TUNEndpoint(), h);
  if (!conn.ok()) die("cannot dial the tunnel endpoint: " + conn.error().Text());
  std::thread([lfd, session] {
    for (;;) {
      sockaddr_in peer{};
      socklen_t plen = sizeof peer;
      int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
      if (fd < 0) die(Sprintf("accept: %s", std::strerror(errno)));
      char ip[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
      event(Sprintf("accepted %s:%d", ip, ntohs(peer.sin_port)), nullptr, -1, -1);
      std::thread(serve, fd, session).detach();
    }
  }).detach();
  if (g_totalsOnly) std::thread(reportTotals).detach();
  say(Sprintf("ready %d %s", port, session));
  (*conn)->Wait();
  say("tunnel connection closed");
  return 0;
}

int runClient(const char* ip, int port, size_t bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    say(Sprintf("connect failed: %s", std::strerror(errno)));
    return 2;
  }
  std::string greeting;
  char c;
  while (::recv(fd, &c, 1, 0) == 1 && c != '\n') greeting += c;
  say("greeting: " + greeting);
  std::vector<char> out(bytes), back;
  std::mt19937 rng(static_cast<unsigned>(::getpid()));
  for (auto& b : out) b = static_cast<char>(rng());
  std::thread writer([&] {
    if (!writeAll(fd, out.data(), out.size())) say("send failed");
    ::shutdown(fd, SHUT_WR);
  });
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    back.insert(back.end(), buf, buf + n);
  }
  writer.join();
  ::close(fd);
  bool same = back == out;
  say(Sprintf("echo %s %d bytes", same ? "intact" : "DIFFERENT", back.size()));
  return same ? 0 : 3;
}

// greeted reads the greeting line of a connected socket (with a bound).
bool greeted(int fd) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string line;
  char c;
  while (::recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
  return line.starts_with("proxy uid:");
}

bool cleanRefusal(int err) { return err == ECONNREFUSED || err == ECONNRESET || err == ETIMEDOUT; }

sockaddr_in target(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

int report(int ok, int refused, int other) {
  say(Sprintf("connections: %d ok %d refused %d other", ok, refused, other));
  return other == 0 ? 0 : 4;
}

// runBurst opens n connections at once and waits up to two minutes for each
// to be made or refused.
int runBurst(const char* ip, int port, int n) {
  const sockaddr_in a = target(ip, port);
  std::vector<pollfd> fds;
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) die(Sprintf("socket: %s", std::strerror(errno)));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
      die(Sprintf("connect: %s", std::strerror(errno)));
    }
    fds.push_back({fd, POLLOUT, 0});
  }
  int ok = 0, refused = 0, other = 0, left = n;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (left > 0 && std::chrono::steady_clock::now() < until) {
    if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) die("poll failed");
    for (auto& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err == 0) {
        int flags = ::fcntl(p.fd, F_GETFL);
        ::fcntl(p.fd, F_SETFL, flags & ~O_NONBLOCK);
        greeted(p.fd) ? ++ok : ++other;
      } else {
        cleanRefusal(err) ? ++refused : ++other;
      }
      ::close(p.fd);
      p.fd = -1;
      --left;
    }
  }
  return report(ok, refused, other + left);
}

// runSeries opens n connections one after the other.
int runSeries(const char* ip, int port, int n) {
  const sockaddr_in a = target(ip, port);
  int ok = 0, refused = 0, other = 0;
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die(Sprintf("socket: %s", std::strerror(errno)));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      cleanRefusal(errno) ? ++refused : ++other;
    } else {
      greeted(fd) ? ++ok : ++other;
    }
    ::close(fd);
  }
  return report(ok, refused, other);
}

// runHold keeps n connections to a local socket open until it is stopped.
int runHold(const char* path, int n) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die(Sprintf("socket: %s", std::strerror(errno)));
    timeval tv{5, 0};  // a connect that waits on a full queue gives up
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      break;  // the service may refuse past a cap: what it took is held
    }
    fds.push_back(fd);
  }
  say(Sprintf("holding %d", fds.size()));
  for (;;) ::pause();  // until the test ends the process
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "client") return runClient(argv[2], std::atoi(argv[3]), std::strtoul(argv[4], nullptr, 10));
  if (argc == 5 && std::string(argv[1]) == "burst") return runBurst(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (argc == 5 && std::string(argv[1]) == "series") return runSeries(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (argc == 4 && std::string(argv[1]) == "hold") return runHold(argv[2], std::atoi(argv[3]));
  if (argc != 1) die("usage: tun_standin_proxy | tun_standin_proxy client <ip> <port> <bytes>");
  return runProxy();
}

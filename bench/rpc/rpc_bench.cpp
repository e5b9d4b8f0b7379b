// rpc_bench: calls per second and round-trip latency of local RPC calls over
// the Unix socket, between two processes (this one calls, a forked child
// serves "Bench.Echo" with a small reply).
//
//   rpc_bench [--seconds S] [--callers N ...]
//
// Prints one line per caller count: callers=N calls=C calls_per_s=R
// p50_us=A p99_us=B (round trip of one Call, measured by the caller), then
// the same figures for a bare 64-byte ping-pong over a Unix socket pair
// between the two processes (what the machine allows without the RPC layer),
// and the ratios of the RPC figures to the bare ones of the same run.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/logutil/logger.h"
#include "internal/rpcutil/rpc.h"

using namespace ostra;
using namespace ostra::rpcutil;
using SteadyClock = std::chrono::steady_clock;

namespace {

[[noreturn]] void serve(const EndpointNamePtr& ep, int ready_fd) {
  HandlerMap h;
  h["Bench.Echo"] = [](const Message& m) -> Result<Message> { return Message{{"v", m.at("v")}}; };
  auto l = DefaultRPCSystem().Listen(ep, h);
  if (!l.ok()) {
    std::fprintf(stderr, "listen: %s\n", l.error().Text().c_str());
    std::_Exit(1);
  }
  (void)!::write(ready_fd, "r", 1);
  ::close(ready_fd);
  std::vector<RPCConnectionPtr> conns;  // kept so that they live
  for (;;) {
    auto c = (*l)->Accept();
    if (!c.ok()) std::_Exit(0);
    conns.push_back(*c);
  }
}

struct Figures {
  double calls_per_s = 0;
  double p50_us = 0;
};

Figures measure(const EndpointNamePtr& ep, int callers, double seconds) {
  auto conn = DefaultRPCSystem().Dial(ep, {});
  if (!conn.ok()) {
    std::fprintf(stderr, "dial: %s\n", conn.error().Text().c_str());
    std::exit(1);
  }
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> lat(callers);
  std::vector<std::thread> threads;
  auto start = SteadyClock::now();
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] {
      Message p{{"v", "0123456789abcdef"}};
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = SteadyClock::now();
        auto r = (*conn)->Call("Bench.Echo", p);
        auto t1 = SteadyClock::now();
        if (!r.ok()) {
          std::fprintf(stderr, "call: %s\n", r.error().Text().c_str());
          std::exit(1);
        }
        lat[i].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double q) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, size_t(q * all.size()))]; };
  std::printf("callers=%d calls=%zu calls_per_s=%.0f p50_us=%.1f p99_us=%.1f\n", callers, all.size(),
              all.size() / elapsed, pct(0.50), pct(0.99));
  std::fflush(stdout);
  (*conn)->Close();
  return {all.size() / elapsed, pct(0.50)};
}

// pingPong measures bare round trips over a socket pair with a forked echo process.
Figures pingPong(double seconds) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return {};
  pid_t child = ::fork();
  if (child == 0) {
    ::close(sv[0]);
    char buf[64];
    for (;;) {
      ssize_t n = ::read(sv[1], buf, sizeof buf);
      if (n <= 0 || ::write(sv[1], buf, static_cast<size_t>(n)) != n) std::_Exit(0);
    }
  }
  ::close(sv[1]);
  char buf[64] = {0};
  std::vector<double> lat;
  auto end = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
  while (SteadyClock::now() < end) {
    auto t0 = SteadyClock::now();
    if (::write(sv[0], buf, sizeof buf) != sizeof buf) break;
    size_t got = 0;
    while (got < sizeof buf) {
      ssize_t n = ::read(sv[0], buf + got, sizeof buf - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    lat.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
  }
  ::close(sv[0]);
  ::waitpid(child, nullptr, 0);
  std::sort(lat.begin(), lat.end());
  if (lat.empty()) return {};
  std::printf("bare_socket_pingpong calls=%zu calls_per_s=%.0f p50_us=%.1f p99_us=%.1f\n", lat.size(), lat.size() / seconds,
              lat[lat.size() / 2], lat[std::min(lat.size() - 1, size_t(0.99 * lat.size()))]);
  return {lat.size() / seconds, lat[lat.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (a == "--callers" && i + 1 < argc) {
      counts.push_back(std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: rpc_bench [--seconds S] [--callers N ...]\n");
      return 2;
    }
  }
  if (counts.empty()) counts = {1, 16};
  logutil::StdLogger()->SetOutput(logutil::DiscardWriter());
  char dir[] = "/tmp/ostra-rpc-bench-XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  auto ep = std::make_shared<EndpointNameUnix>(std::string(dir) + "/bench.sock");
  int pipefd[2];
  if (::pipe(pipefd) != 0) return 1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipefd[0]);
    serve(ep, pipefd[1]);
  }
  ::close(pipefd[1]);
  char c;
  if (::read(pipefd[0], &c, 1) != 1) return 1;
  std::vector<Figures> rpc;
  for (int n : counts) rpc.push_back(measure(ep, n, seconds));
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  Figures bare = pingPong(seconds);
  if (bare.calls_per_s > 0 && bare.p50_us > 0) {
    for (size_t i = 0; i < counts.size(); ++i) {
      std::printf("callers=%d calls_per_s_vs_bare=%.2fx p50_vs_bare=%.2fx\n", counts[i], rpc[i].calls_per_s / bare.calls_per_s,
                  rpc[i].p50_us / bare.p50_us);
    }
  }
  std::string cleanup = std::string("rm -rf ") + dir;
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}

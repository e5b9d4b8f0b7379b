// engine_bench: opens N idle WebSocket connections to the development relay
// (a process of its own, with the loopback target behind it as another) from
// this process, all on one event loop, and prints the resident memory per
// idle connection and the thread count. Every connection is then pinged to
// show it is alive. rss_* are VmRSS in KiB; KiB_per_conn counts what the
// connections after the first added; heap_KiB_per_conn is the allocator's
// count of bytes in use (mallinfo2) per connection.
//
//   engine_bench [--n 1000,10000] [--parallel 200] [--idle 2] [--relays 0] [--devrelay PATH] [--target PATH]
//
// --idle is how long the connections sit idle before they are measured;
// relay_cpu_idle is the relays' CPU use (percent of one core) over that time.
// --relays is how many relay processes share the connections (round robin);
// 0 starts as many as needed for each to hold its sessions within the
// descriptor limit (a relay session holds three descriptors: the client's
// connection, the target's and a wake-up).
//
// The descriptor limit is raised for this process and the programs it starts.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <regex>
#include <sstream>

#include "bench/support/bench_io.h"
#include "internal/evloop/loop.h"
#include "tests/support/process.h"
#include "websocket/async_conn.h"

namespace ostra {
namespace {

using Steady = std::chrono::steady_clock;

std::string ExeDir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

void RaiseDescriptorLimit(rlim_t want) {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_max < want) r.rlim_max = want;  // allowed as root; else the soft limit goes as far as it may
  r.rlim_cur = want;
  if (::setrlimit(RLIMIT_NOFILE, &r) != 0) {
    ::getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

struct Round {
  size_t n = 0;
  size_t open = 0;
  size_t failed = 0;
  std::string first_error;
  double dial_seconds = 0;
  long rss_before_kib = 0, rss_after_kib = 0, rss_trimmed_kib = 0;
  long threads = 0;
  size_t heap_before = 0, heap_after = 0;  // bytes the allocator has handed out
  size_t pongs = 0;
  long relay_threads = 0;
  double relay_cpu_idle_pct = 0;  // the relays' CPU over the idle time, percent of one core
};

// Engine holds the connections; everything in it runs on the loop.
struct Engine {
  explicit Engine(evloop::Loop& l) : loop(l) {}
  evloop::Loop& loop;
  websocket::AsyncDialer dialer;
  std::vector<std::string> base_urls;  // one per relay; connection i goes to relay i mod count
  size_t parallel;
  std::vector<std::unique_ptr<websocket::AsyncConn>> conns;
  size_t next = 0, in_flight = 0, done = 0, target = 0, open = 0, failed = 0, pongs = 0;
  std::string first_error;
  std::promise<void>* finished = nullptr;

  void Pump() {
    while (in_flight < parallel && next < target) {
      size_t i = next++;
      in_flight++;
      websocket::AsyncHandlers h;
      h.on_pong = [this](std::string_view) {
        if (++pongs == open && finished) std::exchange(finished, nullptr)->set_value();
      };
      h.on_end = [this, i](Error err) {
        if (first_error.empty()) first_error = "connection " + std::to_string(i) + " ended: " + err.Text();
      };
      conns[i] = websocket::AsyncConn::Dial(
          loop, dialer, base_urls[i % base_urls.size()] + "bench-" + std::to_string(i) + "&ver=2.0.9", {}, std::move(h),
          [this](Error err, std::optional<websocket::Response> resp) {
            in_flight--;
            done++;
            if (err) {
              failed++;
              if (first_error.empty()) {
                first_error = err.Text();
                if (resp) first_error += " (" + resp->status + ": " + resp->body + ")";
              }
            } else {
              open++;
            }
            if (done == target && finished) {
              std::exchange(finished, nullptr)->set_value();
              return;
            }
            Pump();
          });
    }
  }
};

long SelfStatus(const std::string& field) { return bench::statusField(static_cast<int>(::getpid()), field); }

// RunOn runs fn on the loop and waits for it.
void RunOn(evloop::Loop& loop, std::function<void()> fn) {
  std::promise<void> p;
  loop.Post([&] {
    fn();
    p.set_value();
  });
  p.get_future().wait();
}

double CPUSeconds(const std::vector<int>& pids) {
  double total = 0;
  for (int pid : pids) total += bench::cpuSeconds(pid);
  return total;
}

Round Measure(evloop::Loop& loop, Engine& e, size_t n, const std::vector<int>& relay_pids, int idle_seconds) {
  Round r;
  r.n = n;
  // The first connection loads the trust roots and warms the allocator; the
  // memory counted is what the other n-1 add.
  malloc_trim(0);
  std::promise<void> warm;
  RunOn(loop, [&] {
    e.conns.clear();
    e.conns.resize(n);
    e.next = e.in_flight = e.done = e.open = e.failed = e.pongs = 0;
    e.target = 1;
    e.finished = &warm;
    e.Pump();
  });
  warm.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  r.rss_before_kib = SelfStatus("VmRSS");
  r.heap_before = mallinfo2().uordblks;
  std::promise<void> all;
  auto start = Steady::now();
  RunOn(loop, [&] {
    e.target = n;
    e.finished = &all;
    e.Pump();
  });
  all.get_future().wait();
  r.dial_seconds = std::chrono::duration<double>(Steady::now() - start).count();
  // Idle: session tickets read, buffers given back.
  const double relay_cpu_before = CPUSeconds(relay_pids);
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  if (idle_seconds > 0) r.relay_cpu_idle_pct = 100.0 * (CPUSeconds(relay_pids) - relay_cpu_before) / idle_seconds;
  r.rss_after_kib = SelfStatus("VmRSS");
  r.heap_after = mallinfo2().uordblks;
  r.threads = SelfStatus("Threads");
  for (int pid : relay_pids) r.relay_threads += bench::statusField(pid, "Threads");
  malloc_trim(0);
  r.rss_trimmed_kib = SelfStatus("VmRSS");
  // Every open connection answers a ping.
  std::promise<void> ponged;
  RunOn(loop, [&] {
    r.open = e.open;
    r.failed = e.failed;
    r.first_error = e.first_error;
    e.finished = e.open > 0 ? &ponged : nullptr;
    for (auto& c : e.conns) {
      if (c) (void)c->SendControl(websocket::kPingMessage, "alive?");
    }
    if (e.open == 0) ponged.set_value();
  });
  auto f = ponged.get_future();
  f.wait_for(std::chrono::seconds(60));
  RunOn(loop, [&] {
    r.pongs = e.pongs;
    e.finished = nullptr;
    e.conns.clear();
  });
  return r;
}

int Main(int argc, char** argv) {
  std::vector<size_t> counts = {1000};
  size_t parallel = 200;
  int idle_seconds = 2;
  size_t relay_count = 0;
  std::string dir = ExeDir();
  std::string devrelay = dir + "/../../tools/devrelay/devrelay";
  std::string target_exe = dir + "/../tunnel/tunnel_target";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--n") {
      counts.clear();
      std::stringstream ss(value);
      for (std::string item; std::getline(ss, item, ',');) counts.push_back(std::stoul(item));
    } else if (flag == "--parallel") {
      parallel = std::stoul(value);
    } else if (flag == "--relays") {
      relay_count = std::stoul(value);
    } else if (flag == "--idle") {
      idle_seconds = std::stoi(value);
    } else if (flag == "--devrelay") {
      devrelay = value;
    } else if (flag == "--target") {
      target_exe = value;
    } else {
      std::cerr << "engine_bench: unknown flag " << flag << "\n";
      return 2;
    }
  }
  size_t most = 0;
  for (size_t n : counts) most = std::max(most, n);
  RaiseDescriptorLimit(static_cast<rlim_t>(3 * most + 1024));
  if (relay_count == 0) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    const size_t per_relay = lim.rlim_cur > 256 ? (lim.rlim_cur - 128) / 3 : 1;
    relay_count = std::max<size_t>(1, (most + per_relay - 1) / per_relay);
  }

  testing::TempDir tmp;
  testing::BackgroundProcess target({target_exe});
  std::smatch m;
  std::string out = target.WaitForOutput("\n");
  if (!std::regex_search(out, m, std::regex(R"(target listening on (\S+))"))) bench::Die("the target did not start");
  std::string target_addr = m[1];
  std::vector<std::unique_ptr<testing::BackgroundProcess>> relays;
  std::vector<int> relay_pids;
  std::vector<std::string> relay_addrs;
  std::string ca;  // every relay's authority: each generates its own
  for (size_t k = 0; k < relay_count; k++) {
    const std::string ca_file = tmp.path() + "/ca" + std::to_string(k) + ".pem";
    relays.push_back(std::make_unique<testing::BackgroundProcess>(std::vector<std::string>{
        devrelay, "--quiet", "--ca-out", ca_file, "--fixed-target", target_addr, "--idle-timeout", "600"}));
    out = relays.back()->WaitForOutput("\n");
    if (!std::regex_search(out, m, std::regex(R"(devrelay listening on (\S+))"))) bench::Die("devrelay did not start");
    relay_addrs.push_back(m[1]);
    relay_pids.push_back(relays.back()->pid());
    std::ifstream ca_in(ca_file);
    ca += std::string((std::istreambuf_iterator<char>(ca_in)), {});
  }
  std::printf("relays: %zu\n", relay_count);

  auto loop = evloop::Loop::Start("engine");
  if (!loop.ok()) bench::Die(loop.error().Text());
  Engine e{*loop.value()};
  for (const auto& addr : relay_addrs) e.base_urls.push_back("wss://" + addr + "/connect?ack=0&plt=linux-amd64&pos=0&sid=");
  e.parallel = parallel;
  e.dialer.tls.root_cas_pem = ca;
  e.dialer.handshake_timeout = std::chrono::seconds(60);

  std::printf("%-7s %-6s %-6s %-9s %-12s %-12s %-14s %-16s %-16s %-8s %-6s %-13s %s\n", "n", "open", "failed", "dial_s",
              "rss_before", "rss_idle", "KiB_per_conn", "KiB_per_conn_trim", "heap_KiB_per_conn", "threads", "pongs",
              "relay_threads", "relay_cpu_idle");
  for (size_t n : counts) {
    Round r = Measure(*loop.value(), e, n, relay_pids, idle_seconds);
    const double per = r.open > 1 ? double(r.rss_after_kib - r.rss_before_kib) / double(r.open - 1) : 0;
    const double per_trim = r.open > 1 ? double(r.rss_trimmed_kib - r.rss_before_kib) / double(r.open - 1) : 0;
    const double heap_per =
        r.open > 1 ? (double(r.heap_after) - double(r.heap_before)) / 1024.0 / double(r.open - 1) : 0;
    std::printf("%-7zu %-6zu %-6zu %-9.2f %-12ld %-12ld %-14.2f %-16.2f %-16.2f %-8ld %-6zu %-13ld %.1f%%\n", r.n, r.open,
                r.failed, r.dial_seconds, r.rss_before_kib, r.rss_after_kib, per, per_trim, heap_per, r.threads,
                r.pongs, r.relay_threads, r.relay_cpu_idle_pct);
    if (!r.first_error.empty()) std::printf("  first error: %s\n", r.first_error.c_str());
    std::fflush(stdout);
  }
  loop.value()->Stop();
  return 0;
}

}  // namespace
}  // namespace ostra

int main(int argc, char** argv) { return ostra::Main(argc, argv); }

// tunnel_bench tunnel-many: many tunnels in this process moving data at the
// same moment, for fairness and scale. Every tunnel is dialled first (a few
// dialling threads), then one driving thread starts every transfer at once
// and serves all the local ends with epoll, so that the tunnels, not the
// driver, decide who moves how fast. Each tunnel's rate is its bytes over the
// time from the common start to its own end; the slowest tunnel's rate
// against the mean shows how fair the shares are (goal: at least one half).
//
//   tunnel_bench tunnel-many --relay HOST:PORT[,HOST:PORT...] --ca FILE
//       --count N --kib-each N --dir up|down [--dialers 8] [--timeout-s 240]
//
// Relays are used in turn (more than one when a relay runs short of
// descriptors). Prints one "key=value" line; exits 1 if a transfer failed
// or the time ran out (the line then says how many finished). process_cpu_s
// is this process's CPU during the transfers, cpu_s the same less the
// driving thread's, i.e. the tunnels'.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <vector>

#include "bench/tunnel/bench_util.h"
#include "bench/tunnel/tunnel_modes.h"

namespace ostra::tunnelbench {
namespace {

using Steady = std::chrono::steady_clock;

// Transfer state of one tunnel as seen from its local end.
struct Stream {
  int fd = -1;
  uint64_t to_send = 0;   // command, then payload (up) or the request (down)
  uint64_t sent = 0;
  uint64_t received = 0;  // sink answer bytes (up) or payload (down)
  char answer[8] = {};
  bool writing = true;
  bool done = false;
  std::string failure;
  double finished_s = 0;  // seconds after the common start
};

// DialAll dials `count` tunnels with `dialers` threads; returns the first error text or "".
std::string DialAll(const std::vector<std::string>& relays, const std::string& ca_pem, int dialers,
                    std::vector<RunningTunnel>* tunnels) {
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::string first_error;
  std::vector<std::thread> threads;
  for (int d = 0; d < dialers; d++) {
    threads.emplace_back([&] {
      for (size_t i; (i = next++) < tunnels->size();) {
        {
          std::lock_guard<std::mutex> lock(mu);
          if (!first_error.empty()) return;
        }
        const std::string sid = "many-" + std::to_string(getpid()) + "-" + std::to_string(i);
        if (Error err = OpenTunnel(relays[i % relays.size()], ca_pem, sid, &(*tunnels)[i])) {
          std::lock_guard<std::mutex> lock(mu);
          if (first_error.empty()) first_error = "tunnel " + std::to_string(i) + ": " + err.Text();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  return first_error;
}

// Step moves one stream as far as its non-blocking descriptor allows: it
// writes what is left to send (then ends an upload's sending direction) and
// reads; at the end of the stream it checks the count and marks it done.
void Step(Stream& s, bool up, uint64_t bytes, const std::vector<char>& out, std::vector<char>& in) {
  if (s.writing) {
    while (s.sent < s.to_send) {
      // An upload's out[0] is the command byte, the rest payload; a download's
      // request is the start of out.
      const char* p = up ? out.data() + (s.sent == 0 ? 0 : 1) : out.data() + s.sent;
      size_t n = static_cast<size_t>(std::min<uint64_t>(s.to_send - s.sent, out.size() - 1));
      ssize_t w = ::send(s.fd, p, n, MSG_NOSIGNAL);
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (w <= 0) {
        s.failure = "write failed";
        return;
      }
      s.sent += static_cast<uint64_t>(w);
    }
    if (up) ::shutdown(s.fd, SHUT_WR);
    s.writing = false;
  }
  for (;;) {
    char* dst = up ? s.answer + s.received : in.data();
    size_t room = up ? sizeof s.answer - s.received : in.size();
    if (up && room == 0) break;
    ssize_t r = ::recv(s.fd, dst, room, 0);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (r < 0) {
      s.failure = "read failed";
      return;
    }
    if (r == 0) break;
    s.received += static_cast<uint64_t>(r);
  }
  if (up) {
    if (s.received < sizeof s.answer) {
      s.failure = "sink answer missing";
      return;
    }
    uint64_t count = 0;
    for (int i = 0; i < 8; i++) count = (count << 8) | static_cast<uint8_t>(s.answer[i]);
    if (count != bytes) s.failure = "sink counted " + std::to_string(count);
  } else {
    ::shutdown(s.fd, SHUT_WR);  // the local half ends too, so the tunnel ends
    if (s.received != bytes) s.failure = "received " + std::to_string(s.received);
  }
  s.done = true;
}

}  // namespace

int RunTunnelMany(const Args& a) {
  const int count = std::stoi(a.Get("--count", "1000"));
  const uint64_t bytes = std::stoull(a.Get("--kib-each", "1024")) * 1024;
  const std::string dir = a.Get("--dir", "up");
  const bool up = dir == "up";
  const int dialers = std::stoi(a.Get("--dialers", "8"));
  const double timeout_s = std::stod(a.Get("--timeout-s", "240"));
  const std::vector<std::string> relays = SplitComma(a.Get("--relay"));
  if (count <= 0 || relays.empty() || (dir != "up" && dir != "down")) {
    std::cerr << "tunnel_bench tunnel-many: --relay, --count > 0 and --dir up|down are required\n";
    return 2;
  }
  const long fd_limit = RaiseDescriptorLimit();
  const std::string ca_pem = ReadFileText(a.Get("--ca"));

  std::vector<RunningTunnel> tunnels(static_cast<size_t>(count));
  const auto dial0 = Steady::now();
  const std::string dial_error = DialAll(relays, ca_pem, dialers, &tunnels);
  const double dial_s = std::chrono::duration<double>(Steady::now() - dial0).count();
  // Tear down whatever was opened: tunnels whose streams ended in both
  // directions end by themselves (so the relay ends their sessions too);
  // the rest are cancelled after a grace period. A tunnel that does not end
  // within a minute of its cancellation is reported, not waited for.
  auto teardown = [&tunnels](bool wait_for_ends) {
    const auto grace = Steady::now() + std::chrono::seconds(wait_for_ends ? 10 : 0);
    for (auto& t : tunnels) {
      while (t.tunnel && !t.ended->load() && Steady::now() < grace) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::seconds(60));
      std::fprintf(stderr, "tunnel_bench tunnel-many: tunnels did not end within 60 s of cancellation\n");
      std::_Exit(3);
    }).detach();
    size_t cancelled = 0;
    for (auto& t : tunnels) {
      if (t.tunnel && !t.ended->load()) {
        t.tunnel->Cancel();
        cancelled++;
      }
    }
    if (wait_for_ends && cancelled) {
      std::fprintf(stderr, "tunnel_bench tunnel-many: %zu tunnels had not ended 10 s after their transfers; cancelled\n",
                   cancelled);
    }
    for (auto& t : tunnels) {
      t.WaitEnded();
      if (t.fd >= 0) ::close(t.fd);
    }
  };
  if (!dial_error.empty()) {
    std::cerr << "tunnel_bench tunnel-many: dial: " << dial_error << " (descriptor limit " << fd_limit << ")\n";
    teardown(false);
    return 1;
  }

  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<Stream> streams(tunnels.size());
  for (size_t i = 0; i < tunnels.size(); i++) {
    Stream& s = streams[i];
    s.fd = tunnels[i].fd;
    ::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) | O_NONBLOCK);
    s.to_send = up ? 1 + bytes : 17;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
  }
  std::vector<char> out(256 * 1024, 'x');
  out[0] = up ? 'C' : 'D';
  if (!up) {
    std::string req = "D" + BigEndian(bytes) + BigEndian(1);
    std::copy(req.begin(), req.end(), out.begin());
  }
  std::vector<char> in(256 * 1024);
  const long threads_idle = StatusField("Threads");
  long threads_peak = threads_idle;

  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the dials' aftermath settle
  const double cpu0 = ProcessCPU(), driver0 = ThreadCPU();
  const auto t0 = Steady::now();
  auto since = [&t0] { return std::chrono::duration<double>(Steady::now() - t0).count(); };
  size_t finished = 0, failed = 0;
  double next_sample = 0;
  std::vector<epoll_event> events(1024);
  while (finished < streams.size() && since() < timeout_s) {
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    for (int k = 0; k < n; k++) {
      Stream& s = streams[events[k].data.u64];
      if (s.done) continue;
      const bool was_writing = s.writing;
      Step(s, up, bytes, out, in);
      if (!s.failure.empty()) s.done = true;
      if (s.done) {
        s.finished_s = since();
        finished++;
        if (!s.failure.empty()) failed++;
        ::epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
      } else if (was_writing && !s.writing) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = events[k].data.u64;
        ::epoll_ctl(ep, EPOLL_CTL_MOD, s.fd, &ev);
      }
    }
    if (since() >= next_sample) {
      threads_peak = std::max(threads_peak, StatusField("Threads"));
      next_sample = since() + 0.25;
    }
  }
  const double seconds = since();
  const double process_cpu = ProcessCPU() - cpu0;
  const double cpu = process_cpu - (ThreadCPU() - driver0);
  ::close(ep);

  double sum = 0, lo = 0, hi = 0, last = 0;
  size_t rated = 0;
  std::string first_failure;
  for (size_t i = 0; i < streams.size(); i++) {
    const Stream& s = streams[i];
    if (!s.failure.empty() && first_failure.empty()) first_failure = "tunnel " + std::to_string(i) + ": " + s.failure;
    if (!s.done || !s.failure.empty()) continue;
    const double rate = static_cast<double>(bytes) / kMiB / std::max(s.finished_s, 1e-6);
    sum += rate;
    lo = rated == 0 ? rate : std::min(lo, rate);
    hi = std::max(hi, rate);
    last = std::max(last, s.finished_s);
    rated++;
  }
  const double mean = rated ? sum / static_cast<double>(rated) : 0;
  const double total_mib = static_cast<double>(bytes) * static_cast<double>(rated) / kMiB;
  // The driver is the benchmark's own thread: the rest are the engine's.
  const long engine_threads = threads_peak - 1;
  std::printf(
      "mode=tunnel-many dir=%s count=%d kib_each=%llu finished=%zu failed=%zu dial_s=%.2f seconds=%.3f "
      "total_mib_per_s=%.1f mean_mib_per_s=%.3f min_mib_per_s=%.3f max_mib_per_s=%.3f slowest_to_mean=%.2f "
      "threads_idle=%ld threads_peak=%ld engine_threads_peak=%ld process_cpu_s=%.3f cpu_s=%.3f cpu_s_per_gib=%.3f\n",
      dir.c_str(), count, static_cast<unsigned long long>(bytes / 1024), finished, failed, dial_s, seconds,
      last > 0 ? total_mib / last : 0.0, mean, lo, hi, mean > 0 ? lo / mean : 0.0, threads_idle, threads_peak,
      engine_threads, process_cpu, cpu, total_mib > 0 ? cpu * 1024 / total_mib : 0.0);
  std::fflush(stdout);
  teardown(finished == streams.size());
  if (finished < streams.size()) {
    std::cerr << "tunnel_bench tunnel-many: only " << finished << " of " << count << " transfers ended within "
              << timeout_s << " s\n";
    return 1;
  }
  if (failed) {
    std::cerr << "tunnel_bench tunnel-many: " << failed << " transfers failed; first: " << first_failure << "\n";
    return 1;
  }
  return 0;
}

}  // namespace ostra::tunnelbench

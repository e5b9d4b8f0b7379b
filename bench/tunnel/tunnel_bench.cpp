// tunnel_bench: drives one measurement and prints it as "key=value" words.
//
//   tunnel_bench tunnel --relay HOST:PORT --ca FILE --mib N --dir up|down
//       one tunnel through the relay; the local side is a socket pair driven
//       by this process. cpu_s is this process's CPU time minus the driving
//       thread's own, i.e. the tunnel's.
//   tunnel_bench tcp --addr HOST:PORT --mib N --dir up|down
//       the same transfer over a plain TCP connection (to a TLS baseline's
//       local port); the caller measures the baseline's CPU itself.
//   tunnel_bench tunnel-idle --relay HOST:PORT --ca FILE --count N
//       opens N idle tunnels and reports the resident memory they added.
//   tunnel_bench tcp-idle --addr HOST:PORT --count N --hold-file FILE
//       opens N idle TCP connections, writes FILE when they are open, and
//       holds them until FILE is removed.
//
// The target protocol is tools/devrelay/targets.h's: "S" upload to a sink
// that answers with a hash and count, "D" download from a source, "I" idle.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "internal/config/build_info.h"
#include "internal/logutil/logger.h"
#include "internal/websockets/pipe.h"
#include "internal/websockets/tunnel.h"
#include "tools/devrelay/net.h"
#include "tools/devrelay/targets.h"

namespace {

using namespace ostra;
using devrelay::testing::WriteAllFd;

constexpr uint64_t kMiB = 1u << 20;

double ThreadCPU() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double ProcessCPU() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long RSSKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string BigEndian(uint64_t v) {
  std::string s;
  for (int i = 7; i >= 0; i--) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

// Transfer runs one upload or download over fd; returns an error text or "".
std::string Transfer(int fd, const std::string& dir, uint64_t bytes) {
  std::vector<char> buf(256 * 1024, 'x');
  if (dir == "up") {
    if (WriteAllFd(fd, "S", 1)) return "write failed";
    for (uint64_t left = bytes; left > 0;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
      if (WriteAllFd(fd, buf.data(), n)) return "write failed";
      left -= n;
    }
    ::shutdown(fd, SHUT_WR);
    char answer[40];
    size_t got = 0;
    while (got < sizeof answer) {
      ssize_t r = ::read(fd, answer + got, sizeof answer - got);
      if (r <= 0) return "sink answer missing";
      got += static_cast<size_t>(r);
    }
    uint64_t count = 0;
    for (int i = 32; i < 40; i++) count = (count << 8) | static_cast<uint8_t>(answer[i]);
    return count == bytes ? "" : "sink counted " + std::to_string(count);
  }
  std::string req = "D" + BigEndian(bytes) + BigEndian(1);
  if (WriteAllFd(fd, req.data(), req.size())) return "write failed";
  uint64_t got = 0;
  for (;;) {
    ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r <= 0) break;
    got += static_cast<uint64_t>(r);
  }
  ::shutdown(fd, SHUT_WR);
  return got == bytes ? "" : "received " + std::to_string(got);
}

struct Args {
  std::map<std::string, std::string> kv;
  std::string Get(const std::string& k, const std::string& dflt = "") const {
    auto it = kv.find(k);
    return it == kv.end() ? dflt : it->second;
  }
};

// OpenTunnel dials one tunnel and runs it on a thread; returns the test's end of the socket pair.
struct RunningTunnel {
  std::shared_ptr<websockets::Tunnel> tunnel;
  std::thread runner;
  int fd = -1;
};

Error OpenTunnel(const Args& a, const std::string& sid, RunningTunnel* out) {
  websockets::TunnelOptions options;
  options.root_cas_pem = ReadFileText(a.Get("--ca"));
  options.insecure = [] { return false; };
  out->tunnel = websockets::Tunnel::NewTunnel(logutil::DiscardLogger(), options);
  websocket::Header headers = {{"Origin", "https://127.0.0.1"}, {"User-Agent", config::kUserAgent}};
  if (Error err = out->tunnel->Dial("wss://" + a.Get("--relay") + "/connect", headers, sid)) return err;
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  out->fd = sv[1];
  out->runner = std::thread([t = out->tunnel, local = sv[0]] { (void)t->Start(websockets::NewSocketPipe(local)); });
  return {};
}

int RunTunnel(const Args& a) {
  const uint64_t bytes = std::stoull(a.Get("--mib", "256")) * kMiB;
  const std::string dir = a.Get("--dir", "up");
  RunningTunnel rt;
  if (Error err = OpenTunnel(a, "bench-" + dir + "-" + std::to_string(getpid()), &rt)) {
    std::cerr << "tunnel_bench: dial: " << err.Text() << "\n";
    return 1;
  }
  const double cpu0 = ProcessCPU(), driver0 = ThreadCPU();
  const auto t0 = std::chrono::steady_clock::now();
  std::string failure = Transfer(rt.fd, dir, bytes);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = (ProcessCPU() - cpu0) - (ThreadCPU() - driver0);
  rt.runner.join();
  ::close(rt.fd);
  if (!failure.empty()) {
    std::cerr << "tunnel_bench: " << failure << "\n";
    return 1;
  }
  std::printf("mode=tunnel dir=%s bytes=%llu seconds=%.3f mib_per_s=%.1f cpu_s=%.3f\n", dir.c_str(),
              static_cast<unsigned long long>(bytes), seconds, static_cast<double>(bytes) / kMiB / seconds, cpu);
  return 0;
}

int RunTCP(const Args& a) {
  const uint64_t bytes = std::stoull(a.Get("--mib", "256")) * kMiB;
  const std::string dir = a.Get("--dir", "up");
  auto fd = devrelay::DialLoopback(a.Get("--addr"), std::chrono::seconds(5));
  if (!fd) {
    std::cerr << "tunnel_bench: " << fd.error().Text() << "\n";
    return 1;
  }
  // The descriptor is non-blocking after dialling; the transfer wants blocking I/O.
  int flags = fcntl(*fd, F_GETFL);
  fcntl(*fd, F_SETFL, flags & ~O_NONBLOCK);
  const auto t0 = std::chrono::steady_clock::now();
  std::string failure = Transfer(*fd, dir, bytes);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::close(*fd);
  if (!failure.empty()) {
    std::cerr << "tunnel_bench: " << failure << "\n";
    return 1;
  }
  std::printf("mode=tcp dir=%s bytes=%llu seconds=%.3f mib_per_s=%.1f\n", dir.c_str(),
              static_cast<unsigned long long>(bytes), seconds, static_cast<double>(bytes) / kMiB / seconds);
  return 0;
}

int RunTunnelIdle(const Args& a) {
  const int count = std::stoi(a.Get("--count", "1000"));
  std::vector<RunningTunnel> tunnels(static_cast<size_t>(count));
  const long before = RSSKiB();
  for (int i = 0; i < count; i++) {
    if (Error err = OpenTunnel(a, "idle-" + std::to_string(getpid()) + "-" + std::to_string(i), &tunnels[i])) {
      std::cerr << "tunnel_bench: tunnel " << i << ": " << err.Text() << "\n";
      return 1;
    }
    (void)WriteAllFd(tunnels[i].fd, "I", 1);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long after = RSSKiB();
  std::printf("mode=tunnel-idle count=%d rss_before_kib=%ld rss_after_kib=%ld kib_per_tunnel=%.1f\n", count, before,
              after, static_cast<double>(after - before) / count);
  std::fflush(stdout);
  for (auto& t : tunnels) t.tunnel->Cancel();
  for (auto& t : tunnels) {
    t.runner.join();
    ::close(t.fd);
  }
  return 0;
}

int RunTCPIdle(const Args& a) {
  const int count = std::stoi(a.Get("--count", "1000"));
  const std::string hold = a.Get("--hold-file");
  std::vector<int> fds;
  for (int i = 0; i < count; i++) {
    auto fd = devrelay::DialLoopback(a.Get("--addr"), std::chrono::seconds(5));
    if (!fd) {
      std::cerr << "tunnel_bench: connection " << i << ": " << fd.error().Text() << "\n";
      return 1;
    }
    (void)::send(*fd, "I", 1, MSG_NOSIGNAL);
    fds.push_back(*fd);
  }
  std::ofstream(hold) << "open\n";
  for (int i = 0; i < 600 && access(hold.c_str(), F_OK) == 0; i++) usleep(100 * 1000);
  for (int fd : fds) ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    std::cerr << "usage: tunnel_bench tunnel|tcp|tunnel-idle|tcp-idle [--key value]...\n";
    return 2;
  }
  Args a;
  for (int i = 2; i + 1 < argc; i += 2) a.kv[argv[i]] = argv[i + 1];
  const std::string mode = argv[1];
  if (mode == "tunnel") return RunTunnel(a);
  if (mode == "tcp") return RunTCP(a);
  if (mode == "tunnel-idle") return RunTunnelIdle(a);
  if (mode == "tcp-idle") return RunTCPIdle(a);
  std::cerr << "tunnel_bench: unknown mode " << mode << "\n";
  return 2;
}

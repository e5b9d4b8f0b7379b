// transparent_bench: transparent access as a program sees it. In a network
// namespace of its own (root), the real `ostralink -tun` and `ostralink -tcp`
// carry connections to 100.64.9.7:22 through the development broker and
// relay to a loopback target. Measures new-connection set-up (connect() to
// the first byte at the target, and to the first byte back, login cached;
// through 100.64.9.8:22 to a target that notes the arrival) p50 and p99, the
// CPU time each process spends per set-up, connections set up per
// second (one after another, and 8 at a time), and one bulk stream's
// throughput each way against SSH mode on the same relay and target, and
// against sshuttle (the Debian package, through an sshd started here) to the
// same target with the same byte count; a line says why when sshuttle cannot
// be compared.
//
//   transparent_bench --ostralink PATH --devrelay PATH [--mib 256] [--setups 200]
//
// BENCH_KEEP_LOGS=DIR keeps the run's directory (the services' logs, with
// microsecond times of each set-up step) in DIR; only then does the relay
// log, so such a run's set-up figures include its log writes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_io.h"
#include "bench/transparent/sshuttle_baseline.h"
#include "tests/support/process.h"
#include "tools/devbroker/devbroker.h"
#include "tools/devrelay/targets.h"

namespace {

using namespace ostra;
using namespace ostra::bench;
using Steady = std::chrono::steady_clock;

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// StampTarget is a loopback server that notes when the first byte of each
// connection arrives (the end of a set-up as the target sees it), then
// answers one byte and closes.
class StampTarget {
 public:
  StampTarget() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      Die("the stamping target cannot listen");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        char b;
        if (::read(c, &b, 1) == 1) {
          arrival_.store(Steady::now().time_since_epoch().count());
          (void)!::write(c, &b, 1);
        }
        ::close(c);
      }
    });
  }
  ~StampTarget() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Arrival is when the last first byte arrived.
  Steady::time_point Arrival() const { return Steady::time_point(Steady::duration(arrival_.load())); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<Steady::rep> arrival_{0};
  std::thread thread_;
};

// dial connects to 100.64.9.7:22, the NAT's side of the target.
int dial(const char* address = "100.64.9.7") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(22);
  ::inet_pton(AF_INET, address, &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) Die(std::string("connect to ") + address + ":22 failed");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// echoOne measures one full set-up: connect, one byte there and back.
double echoOne() {
  auto t0 = Steady::now();
  int fd = dial();
  char c = 0;
  if (!writeAll(fd, "Ex", 2) || !readFull(fd, &c, 1) || c != 'x') Die("echo through the transparent path failed");
  double ms = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
  ::close(fd);
  return ms;
}

// stampOne measures one set-up to the stamping target (100.64.9.8:22): from
// connect() to the first byte at the target, and to the answer back.
std::pair<double, double> stampOne(const StampTarget& target) {
  auto t0 = Steady::now();
  int fd = dial("100.64.9.8");
  char c = 's';
  if (!writeAll(fd, &c, 1) || !readFull(fd, &c, 1) || c != 's') Die("a set-up to the stamping target failed");
  auto back = Steady::now();
  ::close(fd);
  auto ms = [&](Steady::time_point t) { return std::chrono::duration<double, std::milli>(t - t0).count(); };
  return {ms(target.Arrival()), ms(back)};
}

}  // namespace

int main(int argc, char** argv) {
  std::string ostralink, devrelay;
  uint64_t mib = 256;
  int setups = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--ostralink") ostralink = v;
    else if (k == "--devrelay") devrelay = v;
    else if (k == "--mib") mib = std::stoull(v);
    else if (k == "--setups") setups = std::stoi(v);
    else Die("unknown switch " + k);
  }
  if (ostralink.empty() || devrelay.empty()) Die("usage: --ostralink PATH --devrelay PATH [--mib N] [--setups N]");
  if (::geteuid() != 0) Die("needs root: makes a network namespace and the TUN adapter");
  ::signal(SIGPIPE, SIG_IGN);
  if (::unshare(CLONE_NEWNET) != 0 || testing::RunProcess({"/usr/sbin/ip", "link", "set", "lo", "up"}).status != 0) {
    Die("cannot make a network namespace");
  }
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  testing::TempDir dir;
  const std::string d = dir.path();
  ::chmod(d.c_str(), 0755);
  std::filesystem::create_directories(d + "/appdata");
  StampTarget stamp;
  Path path = StartPath(devrelay, d, {"100.64.9.8:22=127.0.0.1:" + std::to_string(stamp.port())},
                        std::getenv("BENCH_KEEP_LOGS") != nullptr);
  const std::string relay_address = path.relay_address;
  const std::string browser = path.browser;

  std::map<std::string, std::string> env = {{"LOCALAPPDATA", d + "/appdata"}, {"HOME", d},
                                            {"SSL_CERT_FILE", path.trust_file}, {"OSTRALINK_RUNTIME_DIR", d + "/run"},
                                            {"BROWSER", "/bin/false"}, {"OSTRALINK_TEST_ONLY_CONFIG_SERVER_PORTS", "0-0"}};
  testing::ProcessOptions po;
  po.env = env;
  testing::BackgroundProcess tun({ostralink, "-tun", "-logDir", d + "/tunlogs"}, po);
  for (int i = 0; i < 400 && !exists(d + "/run/adhoc.sock"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  if (!exists(d + "/run/adhoc.sock")) Die("the TUN service did not start: " + tun.Err());
  testing::BackgroundProcess proxy({ostralink, "-tcp", "-browser", browser, "-logDir", d + "/logs"}, po);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  testing::ProcessResult reg;
  for (int i = 0; i < 40; ++i) {  // until the proxy has reached the service
    reg = testing::RunProcess({ostralink, "-reg", "https://" + path.broker->Address()}, po);
    if (reg.status == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  if (reg.status != 0) Die("registration failed: " + reg.err + proxy.Err());
  echoOne();  // the one login
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  std::vector<double> at_target, back;
  const double cpu_proxy0 = cpuSeconds(proxy.pid()), cpu_tun0 = cpuSeconds(tun.pid());
  const double cpu_relay0 = cpuSeconds(path.relay->pid());
  auto t0 = Steady::now();
  for (int i = 0; i < setups; ++i) {
    auto [there, answered] = stampOne(stamp);
    at_target.push_back(there);
    back.push_back(answered);
  }
  const double per_setup_ms = 1000.0 / setups;
  const double cpu_proxy = (cpuSeconds(proxy.pid()) - cpu_proxy0) * per_setup_ms;
  const double cpu_tun = (cpuSeconds(tun.pid()) - cpu_tun0) * per_setup_ms;
  const double cpu_relay = (cpuSeconds(path.relay->pid()) - cpu_relay0) * per_setup_ms;
  double serial_rate = setups / std::chrono::duration<double>(Steady::now() - t0).count();
  auto pct = [](std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
  };
  std::printf("set-up, connect() to the first byte at the target, cached login (n=%d): p50 %.2f ms, p99 %.2f ms\n",
              setups, pct(at_target, 0.5), pct(at_target, 0.99));
  std::printf("set-up, connect() to the first byte back: p50 %.2f ms, p99 %.2f ms\n", pct(back, 0.5), pct(back, 0.99));
  std::printf("CPU per set-up: TCP proxy %.2f ms, TUN service %.2f ms, development relay %.2f ms\n", cpu_proxy,
              cpu_tun, cpu_relay);
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  t0 = Steady::now();
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&] {
      while (next.fetch_add(1) < setups) echoOne();
    });
  }
  for (auto& t : workers) t.join();
  double parallel_rate = setups / std::chrono::duration<double>(Steady::now() - t0).count();
  std::printf("connections set up per second: %.0f one after another, %.0f with 8 at a time\n", serial_rate,
              parallel_rate);

  const uint64_t bytes = mib << 20;
  int up = dial();
  double t_up = upload(up, up, bytes, true);
  ::close(up);
  int down = dial();
  double t_down = download(down, down, bytes);
  ::close(down);
  std::vector<std::string> ssh = {ostralink, "-relay", relay_address, "-host", "100.64.9.7:22", "-browser", browser};
  SSHMode s1(ssh, env);
  double ssh_up = upload(s1.in, s1.out, bytes, false);
  s1.in = -1;
  s1.finish();
  SSHMode s2(ssh, env);
  double ssh_down = download(s2.in, s2.out, bytes);
  s2.finish();
  const double mibf = static_cast<double>(mib);
  std::printf("throughput up (%llu MiB): transparent %.0f MiB/s, SSH mode %.0f MiB/s, ratio %.2f\n",
              static_cast<unsigned long long>(mib), mibf / t_up, mibf / ssh_up, ssh_up / t_up);
  std::printf("throughput down (%llu MiB): transparent %.0f MiB/s, SSH mode %.0f MiB/s, ratio %.2f\n",
              static_cast<unsigned long long>(mib), mibf / t_down, mibf / ssh_down, ssh_down / t_down);
  std::fflush(stdout);
  SshuttleFigures sh = MeasureSshuttle(d, path.target->Port(), bytes);
  if (sh.measured) {
    std::printf("throughput up (%llu MiB): transparent %.0f MiB/s, sshuttle %.0f MiB/s, ratio %.2f\n",
                static_cast<unsigned long long>(mib), mibf / t_up, mibf / sh.up_seconds, sh.up_seconds / t_up);
    std::printf("throughput down (%llu MiB): transparent %.0f MiB/s, sshuttle %.0f MiB/s, ratio %.2f\n",
                static_cast<unsigned long long>(mib), mibf / t_down, mibf / sh.down_seconds,
                sh.down_seconds / t_down);
  } else {
    std::printf("sshuttle: %s, not compared\n", sh.reason.c_str());
  }
  if (proxy.Stop() != 0) Die("the TCP proxy did not end cleanly: " + proxy.Err());
  if (tun.Stop() != 0) Die("the TUN service did not end cleanly: " + tun.Err());
  if (const char* k = std::getenv("BENCH_KEEP_LOGS")) {
    std::filesystem::copy(d, k, std::filesystem::copy_options::recursive);
    std::ofstream(std::string(k) + "/proxy.stderr") << proxy.Err();
    std::ofstream(std::string(k) + "/devrelay.stderr") << path.relay->Err();
  }
  return 0;
}

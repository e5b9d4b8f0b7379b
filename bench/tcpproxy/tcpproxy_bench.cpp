// tcpproxy_bench: the real `ostralink -tcp` process, driven by the TUN
// stand-in, through the development broker and relay to a loopback target.
// Measures connection set-up time once the login is cached (p50, p99),
// throughput each way against SSH mode on the same path (the same relay,
// target and executable), and the proxy's resident memory and threads per
// idle proxied connection.
//
//   tcpproxy_bench --ostralink PATH --devrelay PATH [--mib 256] [--setups 200] [--idle 1000]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_io.h"
#include "tests/support/process.h"
#include "tests/support/tun_standin.h"
#include "tools/devbroker/devbroker.h"
#include "tools/devrelay/targets.h"

namespace {

using namespace ostra;
using Steady = std::chrono::steady_clock;

using namespace ostra::bench;
[[noreturn]] void die(const std::string& what) { Die(what); }

}  // namespace

int main(int argc, char** argv) {
  std::string ostralink, devrelay;
  uint64_t mib = 256;
  int setups = 200, idle = 1000;
  // Arguments are read in switch/value pairs; a trailing switch without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--ostralink") ostralink = v;
    else if (k == "--devrelay") devrelay = v;
    else if (k == "--mib") mib = std::stoull(v);
    else if (k == "--setups") setups = std::stoi(v);
    else if (k == "--idle") idle = std::stoi(v);
    else die("unknown switch " + k);
  }
  if (ostralink.empty() || devrelay.empty()) die("usage: --ostralink PATH --devrelay PATH [--mib N] [--setups N] [--idle N]");
  ::signal(SIGPIPE, SIG_IGN);
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // The soft limit goes up to the hard limit so the --idle held connections fit.
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  testing::TempDir dir;
  const std::string d = dir.path();
  std::filesystem::create_directories(d + "/run");
  std::filesystem::create_directories(d + "/appdata");
  // Set in this process as well as in the env map handed to the children.
  setenv("OSTRALINK_RUNTIME_DIR", (d + "/run").c_str(), 1);

  Path path = StartPath(devrelay, d);
  const std::string relay_address = path.relay_address;
  const std::string browser = path.browser;

  auto standin = testing::TUNStandIn::Start();
  if (!standin.ok()) die(standin.error().Text());
  std::map<std::string, std::string> env = {{"LOCALAPPDATA", d + "/appdata"},   {"HOME", d},
                                            {"SSL_CERT_FILE", path.trust_file}, {"OSTRALINK_RUNTIME_DIR", d + "/run"},
                                            {"BROWSER", "/bin/false"},
                                            {"OSTRALINK_TEST_ONLY_TCP_PROXY_ADDRESSES", "127.77.7.2,127.77.7.3,20000-60000"},
                                            {"OSTRALINK_TEST_ONLY_CONFIG_SERVER_PORTS", "0-0"}};
  testing::ProcessOptions po;
  po.env = env;
  testing::BackgroundProcess proxy({ostralink, "-tcp", "-browser", browser, "-logDir", d + "/logs"}, po);
  if (Error e = (*standin)->WaitForProxy()) die(e.Text() + ": " + proxy.Err());
  auto reg = (*standin)->Call("TCPProxy.SetTargetBroker", {{"TargetBroker", "https://" + path.broker->Address()}});
  if (!reg.ok()) die("register: " + reg.error().Text());

  auto divert = [&]() {
    auto dv = (*standin)->Divert("127.77.7.2", "100.64.9.7", 22);
    if (!dv.ok()) die(dv.error().Text());
    return *dv;
  };
  // 'E' selects the echo; the 'x' coming back proves the whole path carries data.
  auto echoOne = [&](int fd) {
    char c = 0;
    if (!writeAll(fd, "Ex", 2) || !readFull(fd, &c, 1) || c != 'x') die("echo through the proxy failed");
  };
  // The first connection logs in; the rest use the stored cookies.
  {
    // This first connection includes the login, so it is kept out of the timed set-ups.
    auto first = divert();
    echoOne(first.fd);
    ::close(first.fd);
    (void)(*standin)->Release(first.translated);
  }

  std::vector<double> ms;
  for (int i = 0; i < setups; ++i) {
    auto t0 = Steady::now();
    auto c = divert();
    echoOne(c.fd);
    // Each sample covers the diversion and one echo round trip; closing and releasing come after
    // it.
    ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    ::close(c.fd);
    (void)(*standin)->Release(c.translated);
  }
  std::sort(ms.begin(), ms.end());
  // The index is floor(p·n), clamped to the last element: with 200 samples, p50 is element 100 and
  // p99 element 198.
  auto pct = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<size_t>(p * static_cast<double>(ms.size())))]; };
  std::printf("set-up, cached login (n=%d): p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", setups, pct(0.5), pct(0.99),
              ms.back());

  // 256 MiB gives 268435456 bytes.
  const uint64_t bytes = mib << 20;
  double proxy_cpu0 = cpuSeconds(proxy.pid());
  auto up = divert();
  // One socket serves both directions, so upload must use shutdown instead of close.
  double t_up = upload(up.fd, up.fd, bytes, true);
  ::close(up.fd);
  auto down = divert();
  double t_down = download(down.fd, down.fd, bytes);
  ::close(down.fd);
  double proxy_cpu = cpuSeconds(proxy.pid()) - proxy_cpu0;

  std::vector<std::string> ssh = {ostralink, "-relay", relay_address, "-host", "100.64.9.7:22", "-browser", browser,
                                  "-logDir", d + "/ssh-logs"};
  // Replaces the relay's log with SSH mode's logs, read only when a later step fails.
  SetFailureContext([d] {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(d + "/ssh-logs", ec)) {
      std::ifstream in(e.path());
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return "SSH mode's log:\n" + all;
  });
  SSHMode s1(ssh, env);
  double ssh_up = upload(s1.in, s1.out, bytes, false);
  // upload already closed `in`; -1 keeps finish from closing it a second time.
  s1.in = -1;
  // Read while the process still runs, before finish waits for it.
  double ssh_cpu_up = cpuSeconds(s1.pid);
  s1.finish();
  SSHMode s2(ssh, env);
  double ssh_down = download(s2.in, s2.out, bytes);
  double ssh_cpu_down = cpuSeconds(s2.pid);
  s2.finish();
  const double mibf = static_cast<double>(mib);
  // The ratio is SSH mode's time over the proxy's, so above 1 means the proxy was faster: 1 s
  // against 2 s prints 2.00.
  std::printf("throughput up (%llu MiB): TCP proxy %.0f MiB/s, SSH mode %.0f MiB/s, ratio %.2f\n",
              static_cast<unsigned long long>(mib), mibf / t_up, mibf / ssh_up, ssh_up / t_up);
  std::printf("throughput down (%llu MiB): TCP proxy %.0f MiB/s, SSH mode %.0f MiB/s, ratio %.2f\n",
              static_cast<unsigned long long>(mib), mibf / t_down, mibf / ssh_down, ssh_down / t_down);
  // CPU over both directions, scaled to GiB: 1.0 s for 256 MiB each way gives 1.0 × 1024 / 512 =
  // 2.00 s.
  std::printf("client CPU per GiB both ways: TCP proxy %.2f s, SSH mode %.2f s\n", proxy_cpu * 1024.0 / (2 * mibf),
              (ssh_cpu_up + ssh_cpu_down) * 1024.0 / (2 * mibf));

  long rss0 = statusField(proxy.pid(), "VmRSS"), threads0 = statusField(proxy.pid(), "Threads");
  std::vector<testing::TUNStandIn::Diverted> held;
  for (int i = 0; i < idle; ++i) {
    auto c = divert();
    // Each connection carries one echo so it is fully set up before memory is measured; `held`
    // keeps it open.
    echoOne(c.fd);
    held.push_back(c);
  }
  // Two seconds let the proxy settle before the second reading.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long rss1 = statusField(proxy.pid(), "VmRSS"), threads1 = statusField(proxy.pid(), "Threads");
  std::printf("idle proxied connections: %d held; proxy RSS %ld -> %ld KiB, %.0f KiB per connection; threads %ld -> %ld (%.1f per connection)\n",
              idle, rss0, rss1, static_cast<double>(rss1 - rss0) / idle, threads0, threads1,
              static_cast<double>(threads1 - threads0) / idle);
  for (auto& c : held) ::close(c.fd);
  int status = proxy.Stop();
  if (const char* keep = getenv("BENCH_KEEP_LOGS")) {
    // Logs are copied only after the proxy stops, so they are complete.
    std::filesystem::copy(d + "/logs", keep, std::filesystem::copy_options::recursive |
                                                 std::filesystem::copy_options::overwrite_existing);
  }
  // A failed exit is reported only after all figures are printed.
  if (status != 0) die("the proxy exited with status " + std::to_string(status) + ": " + proxy.Err());
  return 0;
}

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

#include "tests/support/process.h"
#include "tests/support/tun_standin.h"
#include "tools/devbroker/devbroker.h"
#include "tools/devrelay/targets.h"

extern char** environ;

namespace {

using namespace ostra;
using Steady = std::chrono::steady_clock;

// context, when set, adds what the helpers said (the relay's log) to a failure.
std::function<std::string()> context;

[[noreturn]] void die(const std::string& what) {
  std::cerr << "tcpproxy_bench: " << what << "\n";
  if (context) std::cerr << context() << "\n";
  std::exit(1);
}

bool writeAll(int fd, const char* p, size_t n) { return !devrelay::testing::WriteAllFd(fd, p, n); }

bool readFull(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// readToEnd reads until end of stream and returns the byte count.
uint64_t readToEnd(int fd) {
  auto n = devrelay::testing::ReadAllFd(fd, nullptr, UINT64_MAX);
  return n.ok() ? *n : 0;
}

void be64(char* out, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<char>(v & 0xff);
}

// upload sends 'S' and `bytes` bytes to w, ends it, and waits for the sink's 40-byte answer on r.
double upload(int w, int r, uint64_t bytes, bool end_with_shutdown) {
  std::vector<char> chunk(256 * 1024, 'x');
  auto t0 = Steady::now();
  if (!writeAll(w, "S", 1)) die("upload: write failed");
  for (uint64_t left = bytes; left > 0;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
    if (!writeAll(w, chunk.data(), n)) die("upload: write failed");
    left -= n;
  }
  if (end_with_shutdown) {
    ::shutdown(w, SHUT_WR);
  } else {
    ::close(w);
  }
  char answer[40];
  if (!readFull(r, answer, sizeof answer)) die("upload: no answer from the sink");
  return std::chrono::duration<double>(Steady::now() - t0).count();
}

// download asks the source for `bytes` bytes and reads them all.
double download(int w, int r, uint64_t bytes) {
  char req[17] = {'D'};
  be64(req + 1, bytes);
  be64(req + 9, 42);
  auto t0 = Steady::now();
  if (!writeAll(w, req, sizeof req)) die("download: write failed");
  uint64_t got = readToEnd(r);
  if (got != bytes) die("download: got " + std::to_string(got) + " of " + std::to_string(bytes) + " bytes");
  return std::chrono::duration<double>(Steady::now() - t0).count();
}

long statusField(int pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

double cpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t paren = s.rfind(')');
  std::istringstream rest(s.substr(paren + 2));
  std::string f;
  long ut = 0, st = 0;
  for (int i = 3; i <= 15; ++i) {
    rest >> f;
    if (i == 14) ut = std::stol(f);
    if (i == 15) st = std::stol(f);
  }
  return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// SSHMode runs `ostralink` in SSH mode with pipes for its standard streams.
struct SSHMode {
  int pid = -1, in = -1, out = -1;
  SSHMode(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    int to[2], from[2];
    if (::pipe2(to, O_CLOEXEC) || ::pipe2(from, O_CLOEXEC)) die("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from[1], 1);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (auto& s : envs) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data()) != 0) die("spawn ostralink");
    posix_spawn_file_actions_destroy(&fa);
    ::close(to[0]);
    ::close(from[1]);
    in = to[1];
    out = from[0];
  }
  void finish() {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    int st;
    ::waitpid(pid, &st, 0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string ostralink, devrelay;
  uint64_t mib = 256;
  int setups = 200, idle = 1000;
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
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  testing::TempDir dir;
  const std::string d = dir.path();
  std::filesystem::create_directories(d + "/run");
  std::filesystem::create_directories(d + "/appdata");
  setenv("OSTRALINK_RUNTIME_DIR", (d + "/run").c_str(), 1);

  auto target = devrelay::testing::TargetServer::Start();
  if (!target.ok()) die(target.error().Text());
  testing::BackgroundProcess relay({devrelay, "--auto-approve", "--ca-out", d + "/relay-ca.pem", "--allow",
                                    "100.64.9.7:22=" + (*target)->Address(), "--idle-timeout", "600"});
  std::smatch m;
  std::string out = relay.WaitForOutput("\n");
  if (!std::regex_search(out, m, std::regex(R"(devrelay listening on (\S+))"))) die("devrelay did not start");
  const std::string relay_address = m[1];
  context = [&relay] {
    std::string err = relay.Err();
    return "devrelay's log (end):\n" + err.substr(err.size() > 4000 ? err.size() - 4000 : 0);
  };

  devbroker::Options bo;
  bo.routes = {devbroker::ParseRoute("100.64.0.0/10=" + relay_address).value()};
  bo.quiet = true;
  auto broker = devbroker::Broker::Start(bo, nullptr);
  if (!broker.ok()) die(broker.error().Text());
  {
    std::ifstream rca(d + "/relay-ca.pem");
    std::ofstream(d + "/trust.pem") << rca.rdbuf() << (*broker)->CACertPEM();
  }
  const std::string browser = d + "/browser.sh";
  std::ofstream(browser) << "#!/bin/sh\ncurl -sS -L --cacert '" << d << "/relay-ca.pem' -o /dev/null \"$1\"\n";
  ::chmod(browser.c_str(), 0755);

  auto standin = testing::TUNStandIn::Start();
  if (!standin.ok()) die(standin.error().Text());
  std::map<std::string, std::string> env = {{"LOCALAPPDATA", d + "/appdata"},   {"HOME", d},
                                            {"SSL_CERT_FILE", d + "/trust.pem"}, {"OSTRALINK_RUNTIME_DIR", d + "/run"},
                                            {"BROWSER", "/bin/false"},
                                            {"OSTRALINK_TEST_ONLY_TCP_PROXY_ADDRESSES", "127.77.7.2,127.77.7.3,20000-60000"},
                                            {"OSTRALINK_TEST_ONLY_CONFIG_SERVER_PORTS", "0-0"}};
  testing::ProcessOptions po;
  po.env = env;
  testing::BackgroundProcess proxy({ostralink, "-tcp", "-browser", browser, "-logDir", d + "/logs"}, po);
  if (Error e = (*standin)->WaitForProxy()) die(e.Text() + ": " + proxy.Err());
  auto reg = (*standin)->Call("TCPProxy.SetTargetBroker", {{"TargetBroker", "https://" + (*broker)->Address()}});
  if (!reg.ok()) die("register: " + reg.error().Text());

  auto divert = [&]() {
    auto dv = (*standin)->Divert("127.77.7.2", "100.64.9.7", 22);
    if (!dv.ok()) die(dv.error().Text());
    return *dv;
  };
  auto echoOne = [&](int fd) {
    char c = 0;
    if (!writeAll(fd, "Ex", 2) || !readFull(fd, &c, 1) || c != 'x') die("echo through the proxy failed");
  };
  // The first connection logs in; the rest use the stored cookies.
  {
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
    ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    ::close(c.fd);
    (void)(*standin)->Release(c.translated);
  }
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<size_t>(p * static_cast<double>(ms.size())))]; };
  std::printf("set-up, cached login (n=%d): p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", setups, pct(0.5), pct(0.99),
              ms.back());

  const uint64_t bytes = mib << 20;
  double proxy_cpu0 = cpuSeconds(proxy.pid());
  auto up = divert();
  double t_up = upload(up.fd, up.fd, bytes, true);
  ::close(up.fd);
  auto down = divert();
  double t_down = download(down.fd, down.fd, bytes);
  ::close(down.fd);
  double proxy_cpu = cpuSeconds(proxy.pid()) - proxy_cpu0;

  std::vector<std::string> ssh = {ostralink, "-relay", relay_address, "-host", "100.64.9.7:22", "-browser", browser,
                                  "-logDir", d + "/ssh-logs"};
  context = [d] {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(d + "/ssh-logs", ec)) {
      std::ifstream in(e.path());
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return "SSH mode's log:\n" + all;
  };
  SSHMode s1(ssh, env);
  double ssh_up = upload(s1.in, s1.out, bytes, false);
  s1.in = -1;
  double ssh_cpu_up = cpuSeconds(s1.pid);
  s1.finish();
  SSHMode s2(ssh, env);
  double ssh_down = download(s2.in, s2.out, bytes);
  double ssh_cpu_down = cpuSeconds(s2.pid);
  s2.finish();
  const double mibf = static_cast<double>(mib);
  std::printf("throughput up (%llu MiB): TCP proxy %.0f MiB/s, SSH mode %.0f MiB/s, ratio %.2f\n",
              static_cast<unsigned long long>(mib), mibf / t_up, mibf / ssh_up, ssh_up / t_up);
  std::printf("throughput down (%llu MiB): TCP proxy %.0f MiB/s, SSH mode %.0f MiB/s, ratio %.2f\n",
              static_cast<unsigned long long>(mib), mibf / t_down, mibf / ssh_down, ssh_down / t_down);
  std::printf("client CPU per GiB both ways: TCP proxy %.2f s, SSH mode %.2f s\n", proxy_cpu * 1024.0 / (2 * mibf),
              (ssh_cpu_up + ssh_cpu_down) * 1024.0 / (2 * mibf));

  long rss0 = statusField(proxy.pid(), "VmRSS"), threads0 = statusField(proxy.pid(), "Threads");
  std::vector<testing::TUNStandIn::Diverted> held;
  for (int i = 0; i < idle; ++i) {
    auto c = divert();
    echoOne(c.fd);
    held.push_back(c);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long rss1 = statusField(proxy.pid(), "VmRSS"), threads1 = statusField(proxy.pid(), "Threads");
  std::printf("idle proxied connections: %d held; proxy RSS %ld -> %ld KiB, %.0f KiB per connection; threads %ld -> %ld (%.1f per connection)\n",
              idle, rss0, rss1, static_cast<double>(rss1 - rss0) / idle, threads0, threads1,
              static_cast<double>(threads1 - threads0) / idle);
  for (auto& c : held) ::close(c.fd);
  int status = proxy.Stop();
  if (const char* keep = getenv("BENCH_KEEP_LOGS")) {
    std::filesystem::copy(d + "/logs", keep, std::filesystem::copy_options::recursive |
                                                 std::filesystem::copy_options::overwrite_existing);
  }
  if (status != 0) die("the proxy exited with status " + std::to_string(status) + ": " + proxy.Err());
  return 0;
}

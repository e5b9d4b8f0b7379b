// Transparent access end to end, as root in a network namespace of the
// test's own: the real TUN service (`ostralink -tun`, adapter "oltun"), the
// real TCP proxy of the user (`ostralink -tcp`), the development broker and
// relay. An ordinary connect() to 100.64.9.7:22 reaches the service behind
// the relay with its bytes intact, after one browser login, and every
// rewritten segment has valid checksums; the broker is registered, shown and
// cleared with the command-line modes; OpenSSH's ssh run by another user
// (nobody) goes through that user's own proxy only; every process ends with
// status 0 on SIGTERM. Without root the tests are skipped.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <regex>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "tests/e2e/e2e_fixture.h"
#include "tests/support/load_test.h"
#include "tools/devbroker/devbroker.h"

namespace ostra::e2e {
namespace {

namespace fs = std::filesystem;
using testing::descriptorsOf;
using testing::threadsOf;

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string readLogs(const std::string& dir) {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::ifstream in(e.path());
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

// echoThrough is an ordinary program: it connects to the echo service at
// 100.64.9.7:22, sends `sent`, half-closes, and returns what came back.
std::string echoThrough(const std::string& sent) {
  std::string got;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(22);
  ::inet_pton(AF_INET, "100.64.9.7", &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ADD_FAILURE() << "connect 100.64.9.7:22: " << std::strerror(errno);
    ::close(fd);
    return got;
  }
  std::thread writer([&sent, fd] {
    size_t off = 0;
    while (off < sent.size()) {
      ssize_t w = ::send(fd, sent.data() + off, sent.size() - off, MSG_NOSIGNAL);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::vector<char> buf(1 << 16);
  for (;;) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, 60000) <= 0) break;
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    got.append(buf.data(), static_cast<size_t>(n));
  }
  writer.join();
  ::close(fd);
  return got;
}

class TransparentE2E : public RelayFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: creates a network namespace and the TUN adapter";
    static bool in_namespace = [] {
      if (::unshare(CLONE_NEWNET) != 0) return false;
      return testing::RunProcess({"/usr/sbin/ip", "link", "set", "lo", "up"}).status == 0;
    }();
    ASSERT_TRUE(in_namespace) << "cannot make a network namespace";
    RelayFixture::SetUp();  // the echo service now listens inside the namespace
    ASSERT_EQ(::chmod(dir->path().c_str(), 0755), 0);
    setenv("OSTRALINK_RUNTIME_DIR", (dir->path() + "/run").c_str(), 1);
    sshd_port = StartSSHD();
    ASSERT_NE(sshd_port, 0);
    StartRelay({"--allow", "100.64.9.7:22=127.0.0.1:" + std::to_string(echo->port()), "--allow",
                "100.64.9.8:22=127.0.0.1:" + std::to_string(sshd_port)});

    devbroker::Options o;
    o.routes = {devbroker::ParseRoute("100.64.0.0/10=" + relay_address).value()};
    auto b = devbroker::Broker::Start(o, nullptr);
    ASSERT_TRUE(b.ok()) << b.error().Text();
    broker = std::move(*b);
    trust = dir->path() + "/trust.pem";
    std::ifstream relay_ca(ca_file);
    std::ofstream(trust) << relay_ca.rdbuf() << broker->CACertPEM();

    testing::ProcessOptions po = Options();
    po.env["SSL_CERT_FILE"] = trust;
    po.env["OSTRALINK_TEST_ONLY_CONFIG_SERVER_PORTS"] = "0-0";
    testing::ProcessOptions tun_options = po;
    if (!offloads) tun_options.env["OSTRALINK_TEST_ONLY_TUN_OFFLOADS"] = "0";
    tun = std::make_unique<testing::BackgroundProcess>(
        std::vector<std::string>{OSTRALINK_BIN, "-tun", "-logDir", dir->path() + "/tunlogs"}, tun_options);
    // The ad hoc endpoint opens once the adapter is up.
    for (int i = 0; i < 400 && !exists(dir->path() + "/run/adhoc.sock"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(exists(dir->path() + "/run/adhoc.sock")) << tun->Err() << readLogs(dir->path() + "/tunlogs");
    ASSERT_EQ(testing::RunProcess({"/usr/sbin/ip", "link", "show", "dev", "oltun"}).status, 0);
    proxy = std::make_unique<testing::BackgroundProcess>(
        std::vector<std::string>{OSTRALINK_BIN, "-tcp", "-browser", browser, "-logDir", dir->path() + "/logs"}, po);
    ASSERT_TRUE(WaitForLog("Got oltunRPCConnectionEstablished")) << proxy->Err();
    ASSERT_TRUE(WaitForLog("Got addListenerMessage")) << proxy->Err();
    // The TUN service knows the proxy once its dispatcher has taken the connection.
    ASSERT_TRUE(WaitForLog("Got an RPC connection", 20000, "/tunlogs")) << readLogs(dir->path() + "/tunlogs");
  }
  void TearDown() override {
    if (proxy) {
      EXPECT_EQ(proxy->Stop(), 0) << proxy->Err() << readLogs(dir->path() + "/logs");
    }
    if (tun) {
      EXPECT_EQ(tun->Stop(), 0) << tun->Err();
    }
    broker.reset();
    if (dir) RelayFixture::TearDown();
  }
  bool WaitForLog(const std::string& needle, int limit_ms = 20000, const std::string& logs = "/logs") {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (readLogs(dir->path() + logs).find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return true;
  }

  bool offloads = true;  // the adapter's checksum and segmentation offloads
  std::string trust;
  int sshd_port = 0;
  std::unique_ptr<devbroker::Broker> broker;
  std::unique_ptr<testing::BackgroundProcess> tun, proxy;
};

// asNobody runs argv as the account nobody (uid and gid 65534).
std::vector<std::string> asNobody(std::vector<std::string> argv) {
  std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// Without offloads every segment on the adapter carries complete checksums,
// which a capture can check segment by segment.
class TransparentE2EWithoutOffloads : public TransparentE2E {
 protected:
  void SetUp() override {
    offloads = false;
    TransparentE2E::SetUp();
  }
};

TEST_F(TransparentE2EWithoutOffloads, AnOrdinaryConnectionReachesItsServiceThroughTheNATTheProxyAndTheRelay) {
  const std::string target = "https://" + broker->Address();
  auto reg = Ostralink({"-reg", target});
  ASSERT_EQ(reg.status, 0) << reg.err;
  EXPECT_EQ(reg.out, "Registration successful for: \"" + target + "\"\n");
  auto get = Ostralink({"-getReg"});
  // The registration, then where this user's configuration server listens
  // (the system picked its port here).
  EXPECT_TRUE(std::regex_match(get.out, std::regex("Current registration: \"" + target +
                                                   "\"\nLocal configuration server: 127\\.0\\.0\\.1:[1-9][0-9]*\n")))
      << get.out << get.err;

  // An independent decoder reads a capture of every packet on the adapter:
  // tshark checks the IPv4 and TCP checksums of what the NAT wrote.
  const std::string capture = dir->path() + "/oltun.pcap";
  testing::BackgroundProcess dump({"/usr/bin/tcpdump", "-i", "oltun", "-n", "-U", "-w", capture});
  for (int i = 0; i < 200 && !exists(capture); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(exists(capture)) << dump.Err();

  // Two programs at once, each with its own connection: one login.
  std::vector<std::thread> programs;
  std::vector<std::string> sent(2), got(2);
  for (int p = 0; p < 2; ++p) {
    programs.emplace_back([&, p] {
      sent[p] = randomBytes(1 << 20, p + 1);
      got[p] = echoThrough(sent[p]);
    });
  }
  for (auto& t : programs) t.join();
  for (int p = 0; p < 2; ++p) {
    EXPECT_EQ(got[p].size(), sent[p].size()) << "program " << p;
    EXPECT_TRUE(got[p] == sent[p]) << "program " << p;
  }
  EXPECT_EQ(BrowserOpens(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last segments reach the capture
  dump.Stop();
  auto read = testing::RunProcess({"/usr/bin/tshark", "-r", capture, "-n", "-o", "ip.check_checksum:TRUE", "-o",
                                    "tcp.check_checksum:TRUE", "-T", "fields", "-e", "ip.src", "-e", "ip.dst", "-e",
                                    "ip.checksum.status", "-e", "tcp.checksum.status"});
  ASSERT_EQ(read.status, 0) << read.err;
  // A line per packet: source, destination, and each checksum's status as
  // tshark recomputed it (1 good, 0 bad).
  int checked = 0, wrong = 0, rewritten = 0;
  std::istringstream lines(read.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string src, dst, ip_status, tcp_status;
    if (!(fields >> src >> dst >> ip_status >> tcp_status)) continue;  // not IPv4/TCP
    if (src == "100.64.1.3" || dst == "100.64.1.3") ++rewritten;
    if (ip_status == "1" && tcp_status == "1") {
      ++checked;
    } else {
      ++wrong;
      ADD_FAILURE() << "checksum not good (ip, tcp): " << line;
    }
  }
  // Both directions of both connections, rewritten: hundreds of segments.
  EXPECT_GT(checked, 100) << read.err << read.out.substr(0, 2000);
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(rewritten, 0) << "no rewritten segment in the capture";
  auto log = broker->Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().form, "ip=100.64.9.7&port=22");

  auto clear = Ostralink({"-clearReg"});
  EXPECT_EQ(clear.status, 0) << clear.err;
  EXPECT_EQ(clear.out, "Registration successfully cleared\n");
  get = Ostralink({"-getReg"});
  EXPECT_TRUE(get.out.starts_with("Current registration: \"\"\nLocal configuration server: ")) << get.out << get.err;
}

TEST_F(TransparentE2E, AnotherUsersSSHGoesThroughThatUsersOwnProxy) {
  // nobody's own folder, browser, key and TCP proxy; root's proxy runs too.
  const std::string home = dir->path() + "/nobody";
  fs::create_directories(home + "/appdata");
  fs::copy_file(dir->path() + "/client_key", home + "/client_key");
  const std::string nobody_browser = home + "/browser.sh";
  {
    std::ifstream in(browser);
    std::ofstream(nobody_browser) << in.rdbuf();
  }
  ::chmod(nobody_browser.c_str(), 0755);
  ::chmod((home + "/client_key").c_str(), 0600);
  for (const auto& e : fs::recursive_directory_iterator(home)) ASSERT_EQ(::chown(e.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  testing::ProcessOptions o = Options();
  o.env["HOME"] = home;
  o.env["LOCALAPPDATA"] = home + "/appdata";
  o.env["XDG_DATA_HOME"] = home + "/appdata";
  o.env["SSL_CERT_FILE"] = trust;
  o.env["OSTRALINK_TEST_ONLY_CONFIG_SERVER_PORTS"] = "0-0";
  o.cwd = home;
  o.timeout_ms = 120000;
  testing::BackgroundProcess nobody_proxy(
      asNobody({OSTRALINK_BIN, "-tcp", "-browser", nobody_browser, "-logDir", home + "/logs"}), o);
  for (int i = 0; i < 400 && readLogs(home + "/logs").find("Got oltunRPCConnectionEstablished") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_NE(readLogs(home + "/logs").find("Got addListenerMessage"), std::string::npos) << nobody_proxy.Err();
  // The TUN service has taken nobody's proxy: its dispatcher saw a second connection.
  auto tunConnections = [&] {
    const std::string logs = readLogs(dir->path() + "/tunlogs");
    size_t n = 0;
    for (size_t at = logs.find("Got an RPC connection"); at != std::string::npos;
         at = logs.find("Got an RPC connection", at + 1)) {
      ++n;
    }
    return n;
  };
  for (int i = 0; i < 800 && tunConnections() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_GE(tunConnections(), 2u) << readLogs(dir->path() + "/tunlogs");

  const std::string target = "https://" + broker->Address();
  auto reg = testing::RunProcess(asNobody({OSTRALINK_BIN, "-reg", target}), o);
  ASSERT_EQ(reg.status, 0) << reg.err;
  // The registration reached nobody's proxy only.
  auto root_reg = Ostralink({"-getReg"});
  EXPECT_TRUE(root_reg.out.starts_with("Current registration: \"\"\n")) << root_reg.out << root_reg.err;

  auto ssh = testing::RunProcess(
      asNobody({"/usr/bin/ssh", "-F", "/dev/null", "-i", home + "/client_key", "-o", "StrictHostKeyChecking=no", "-o",
                "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR", "-p", "22",
                "root@100.64.9.8", "echo hello from $(whoami)"}),
      o);
  EXPECT_EQ(ssh.status, 0) << ssh.err << sshd->Err() << readLogs(home + "/logs");
  EXPECT_EQ(ssh.out, "hello from root\n");
  // nobody's proxy carried it (one login, in nobody's browser); root's saw nothing.
  EXPECT_NE(readLogs(home + "/logs").find("found new connection in map"), std::string::npos);
  EXPECT_EQ(readLogs(dir->path() + "/logs").find("found new connection in map"), std::string::npos);
  std::ifstream opens(home + "/browser-opens");
  int n = 0;
  for (std::string line; std::getline(opens, line);) ++n;
  EXPECT_EQ(n, 1);
  std::ifstream results(home + "/browser-results");
  std::string result;
  std::getline(results, result);
  EXPECT_EQ(result, "ok") << "nobody's stand-in browser's login";
  EXPECT_EQ(BrowserOpens(), 0);
  EXPECT_EQ(nobody_proxy.Stop(), 0) << nobody_proxy.Err();
}

// With the adapter's offloads (the default) the NAT reads and writes packets
// of many segments with their checksums left to the kernel: large transfers
// both ways arrive intact, and the capture shows packets beyond the MTU.
TEST_F(TransparentE2E, LargeTransfersThroughTheOffloadedAdapterArriveIntact) {
  ASSERT_NE(readLogs(dir->path() + "/tunlogs").find("Interface offloads: checksum, TCP segmentation"),
            std::string::npos)
      << readLogs(dir->path() + "/tunlogs");
  auto reg = Ostralink({"-reg", "https://" + broker->Address()});
  ASSERT_EQ(reg.status, 0) << reg.err;
  const std::string capture = dir->path() + "/oltun.pcap";
  testing::BackgroundProcess dump({"/usr/bin/tcpdump", "-i", "oltun", "-n", "-U", "-s", "128", "-w", capture});
  for (int i = 0; i < 200 && !exists(capture); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(exists(capture)) << dump.Err();

  for (unsigned round = 0; round < 2; ++round) {
    const std::string sent = randomBytes(size_t{24} << 20, 7 + round);
    const std::string got = echoThrough(sent);
    EXPECT_EQ(got.size(), sent.size()) << "round " << round;
    EXPECT_TRUE(got == sent) << "round " << round;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  dump.Stop();
  auto read = testing::RunProcess({"/usr/bin/tcpdump", "-r", capture, "-n"});
  size_t large = 0;
  for (size_t at = read.out.find(", length "); at != std::string::npos; at = read.out.find(", length ", at + 1)) {
    if (std::stoul(read.out.substr(at + 9, 6)) > 1460) ++large;
  }
  EXPECT_GT(large, 0u) << "no packet beyond the MTU: offloads not in use\n" << read.out.substr(0, 2000);
}


// descriptorList names what each open descriptor of a process is (for the
// message of a failed idle check): sockets show with their local and remote
// ends from /proc/net/tcp.
std::string descriptorList(int pid) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    out += it->path().filename().string() + " -> " + fs::read_symlink(it->path(), ec).string() + "\n";
  }
  std::ifstream tcp("/proc/" + std::to_string(pid) + "/net/tcp");
  out += "tcp sockets of its namespace:\n";
  for (std::string line; std::getline(tcp, line);) out += line + "\n";
  return out;
}

// Connections in a row through the whole path (each crosses the relay, about
// 25 a second on a test machine, so the count fits the test's time limit; the
// TUN service's own tests make 10,000 in a row with a stand-in proxy).
constexpr int kInARow = 2000;

// burstThrough opens n connections to the echo service at once; each that
// is made sends a line and waits for its echo. It gives how many echoed and
// how many were refused cleanly (reset, refused, timed out); the rest failed
// otherwise.
std::pair<int, int> burstThrough(int n) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(22);
  ::inet_pton(AF_INET, "100.64.9.7", &to.sin_addr);
  struct Conn {
    int fd;
    bool sent = false;
  };
  std::vector<Conn> conns;
  std::vector<pollfd> fds;
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ADD_FAILURE() << "socket: " << std::strerror(errno);
      break;
    }
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    conns.push_back({fd});
    fds.push_back({fd, POLLOUT, 0});
  }
  const std::string line = "hello through the burst\n";
  int echoed = 0, refused = 0, left = static_cast<int>(conns.size());
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (left > 0 && std::chrono::steady_clock::now() < until) {
    if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
    for (size_t i = 0; i < fds.size(); ++i) {
      pollfd& p = fds[i];
      if (p.fd < 0 || p.revents == 0) continue;
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      bool done = false;
      if (err != 0) {
        if (err == ECONNREFUSED || err == ECONNRESET || err == ETIMEDOUT) ++refused;
        done = true;
      } else if (!conns[i].sent) {
        conns[i].sent = ::send(p.fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
        done = !conns[i].sent;
        p.events = POLLIN;
      } else {
        char buf[64];
        ssize_t got = ::recv(p.fd, buf, sizeof buf, 0);
        if (got == static_cast<ssize_t>(line.size()) && std::string(buf, static_cast<size_t>(got)) == line) ++echoed;
        done = true;
      }
      if (done) {
        ::close(p.fd);
        p.fd = -1;
        --left;
      }
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  return {echoed, refused};
}

// IdleFigures are the threads and descriptors of the TCP proxy and the TUN
// service once a first connection has come and gone.
class TransparentBursts : public TransparentE2E {
 protected:
  void SetUp() override {
    TransparentE2E::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    auto reg = Ostralink({"-reg", "https://" + broker->Address()});
    ASSERT_EQ(reg.status, 0) << reg.err;
    rlimit fdLimit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &fdLimit), 0);
    fdLimit.rlim_cur = std::max<rlim_t>(fdLimit.rlim_cur, std::min<rlim_t>(fdLimit.rlim_max, 8192));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &fdLimit), 0);
    ASSERT_GE(fdLimit.rlim_cur, 4096u) << "the burst needs descriptors of its own";
    // A first connection logs in and opens what stays open; its translation
    // goes back after TIME_WAIT. A few more at once then fill the relay
    // client's bounded cache of kept-alive session connections (libcurl
    // keeps at most 5), which an idle proxy holds too.
    ASSERT_EQ(echoThrough("warm up"), "warm up");
    auto [warm_echoed, warm_refused] = burstThrough(16);
    ASSERT_EQ(warm_echoed, 16) << warm_refused << " refused while warming up";
    WaitUntilSettled(60000);
    ASSERT_TRUE(Settled());
    proxyThreads = threadsOf(proxy->pid());
    proxyFds = descriptorsOf(proxy->pid());
    tunThreads = threadsOf(tun->pid());
    tunFds = descriptorsOf(tun->pid());
  }
  // Settled: the service has removed the entries of every connection.
  bool Settled() {
    const std::string log = readLogs(dir->path() + "/tunlogs");
    const size_t removed = log.rfind("entries removed, 0 connections tracked");
    return removed != std::string::npos && removed > log.rfind("New Connection ");
  }
  void WaitUntilSettled(int limit_ms) {
    for (int waited = 0; waited < limit_ms && !Settled(); waited += 100) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  void ExpectIdle() {
    WaitUntilSettled(60000);
    EXPECT_TRUE(Settled()) << "the service still tracks connections";
    for (int i = 0; i < 100 && (threadsOf(proxy->pid()) > proxyThreads || descriptorsOf(proxy->pid()) > proxyFds ||
                                threadsOf(tun->pid()) > tunThreads || descriptorsOf(tun->pid()) > tunFds);
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_LE(threadsOf(proxy->pid()), proxyThreads);
    EXPECT_LE(descriptorsOf(proxy->pid()), proxyFds) << descriptorList(proxy->pid());
    EXPECT_LE(threadsOf(tun->pid()), tunThreads);
    EXPECT_LE(descriptorsOf(tun->pid()), tunFds);
    EXPECT_EQ(readLogs(dir->path() + "/tunlogs").find("dropped"), std::string::npos);
  }
  int proxyThreads = 0, proxyFds = 0, tunThreads = 0, tunFds = 0;
};

// 2,000 connections opened at once by one user: each gets through or is
// refused cleanly, every translation goes back, and the TCP proxy and the TUN
// service return to their idle threads and descriptors.
TEST_F(TransparentBursts, TwoThousandConnectionsAtOnceLeaveTheIdleFigures) {
  OSTRA_LOAD_TEST();
  auto [echoed, refused] = burstThrough(2000);
  EXPECT_EQ(echoed + refused, 2000) << "every connection gets through or a clean refusal";
  EXPECT_GT(echoed, 0);
  ExpectIdle();
}

// Connections one after the other leave the same figures.
TEST_F(TransparentBursts, ConnectionsInARowLeaveTheIdleFigures) {
  OSTRA_LOAD_TEST();
  int inARow = 0;
  for (int i = 0; i < kInARow; ++i) inARow += echoThrough("x") == "x" ? 1 : 0;
  EXPECT_EQ(inARow, kInARow);
  ExpectIdle();
}

}  // namespace
}  // namespace ostra::e2e

// The TUN service as a process, as root in a network namespace of the test's
// own (the namespace, the adapter and every address in it vanish with the
// test process, even when a test fails): the real `ostralink -tun`, stand-in
// TCP proxies that dial its tunnel endpoint, and ordinary programs that
// connect to 100.64.7.9:22. A connection reaches its owner's proxy with its
// bytes intact both ways and is released after TIME_WAIT; users reach only
// their own proxies, by connection and by registration; SIGTERM ends the
// service and removes the adapter. Without root these tests are skipped.
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/rpcutil/rpc.h"
#include "tests/support/load_test.h"
#include "tests/support/process.h"

namespace ostra {
namespace {

using testing::BackgroundProcess;
using testing::descriptorsOf;
using testing::threadsOf;
using testing::ProcessOptions;
using testing::RunProcess;
using testing::TempDir;
namespace fs = std::filesystem;

std::string ostralink() { return std::string(std::getenv("OSTRA_BUILD_DIR")) + "/cmd/ostralink/ostralink"; }

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// asUser runs argv as uid (and gid) n; 0 runs it as is.
std::vector<std::string> asUser(int uid, std::vector<std::string> argv) {
  if (uid == 0) return argv;
  std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                  "--clear-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::string readAll(const std::string& dir) {
  std::string all;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path());
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  return all;
}


size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class TunService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: creates a network namespace and a TUN adapter";
    static bool inNamespace = [] {
      if (::unshare(CLONE_NEWNET) != 0) return false;
      return RunProcess({"/usr/sbin/ip", "link", "set", "lo", "up"}).status == 0;
    }();
    ASSERT_TRUE(inNamespace) << "cannot make a network namespace";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    runtime = dir.path() + "/run";
    logs = dir.path() + "/logs";
    env = {{"OSTRALINK_RUNTIME_DIR", runtime}, {"HOME", dir.path() + "/home"}, {"LOCALAPPDATA", dir.path() + "/home"}};
    if (startInSetUp()) startService({}, {});
  }
  virtual bool startInSetUp() { return true; }

  // startService runs the service (after `prefix`, a command that execs it)
  // with `extra` in its environment and waits for its endpoints.
  void startService(std::vector<std::string> prefix, const std::map<std::string, std::string>& extra) {
    ProcessOptions o;
    o.env = env;
    for (const auto& [k, v] : extra) o.env[k] = v;
    for (const auto& a : {ostralink(), std::string("-tun"), std::string("-logDir"), logs}) prefix.push_back(a);
    service = std::make_unique<BackgroundProcess>(prefix, o);
    for (int i = 0; i < 200 && !(exists(runtime + "/adhoc.sock") && exists("/sys/class/net/oltun")); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(exists(runtime + "/adhoc.sock")) << service->Err() << readAll(logs);
  }

  // Totals are the last counts a stand-in started with totals printed.
  struct Totals {
    int translated = -1, released = -1, aborted = -1, held = -1;
  };
  static Totals lastTotals(const std::string& out) {
    Totals t;
    size_t at = out.rfind("totals ");
    if (at != std::string::npos) {
      std::sscanf(out.c_str() + at, "totals translated %d released %d aborted %d held %d", &t.translated,
                  &t.released, &t.aborted, &t.held);
    }
    return t;
  }
  // waitForReleases waits until the stand-in holds no client port (every
  // translation it gave was released) and gives its totals.
  Totals waitForReleases(BackgroundProcess& standin, int timeout_ms) {
    Totals t;
    for (int waited = 0; waited < timeout_ms; waited += 200) {
      (void)standin.WaitForOutput("\n<no such line>", 200);  // takes in what was printed meanwhile
      t = lastTotals(standin.WaitForOutput("ready "));
      if (t.translated > 0 && t.held == 0) break;
    }
    return t;
  }

  // settles waits until the service is back at (or under) its idle figures.
  void expectIdleFigures(int threads, int descriptors) {
    for (int i = 0; i < 100 && (threadsOf(service->pid()) > threads || descriptorsOf(service->pid()) > descriptors);
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_LE(threadsOf(service->pid()), threads);
    EXPECT_LE(descriptorsOf(service->pid()), descriptors);
  }

  // userEnv gives a user a home of their own.
  ProcessOptions userOptions(int uid) {
    std::string home = dir.path() + "/home" + std::to_string(uid);
    fs::create_directories(home);
    (void)!::chown(home.c_str(), uid, uid);
    ProcessOptions o;
    o.env = {{"OSTRALINK_RUNTIME_DIR", runtime}, {"HOME", home}, {"LOCALAPPDATA", home}};
    o.timeout_ms = 30000;
    return o;
  }

  // proxy starts a stand-in proxy; with totals it counts the connection
  // events instead of printing a line for each.
  std::unique_ptr<BackgroundProcess> proxy(int uid, bool totals = false) {
    auto o = userOptions(uid);
    if (totals) o.env["STANDIN_TOTALS"] = "1";
    auto p = std::make_unique<BackgroundProcess>(asUser(uid, {STANDIN_PATH}), o);
    EXPECT_NE(p->WaitForOutput("ready "), "") << p->Err();
    return p;
  }

  testing::ProcessResult client(int uid, size_t bytes) {
    return RunProcess(asUser(uid, {STANDIN_PATH, "client", "100.64.7.9", "22", std::to_string(bytes)}), userOptions(uid));
  }

  // adhoc dials the ad hoc endpoint as this (root) process.
  rpcutil::RPCConnectionPtr adhoc() {
    ::setenv("OSTRALINK_RUNTIME_DIR", runtime.c_str(), 1);
    auto& rpc = rpcutil::DefaultRPCSystem();
    auto conn = rpc.Dial(rpc.AdhocEndpoint(), {});
    EXPECT_TRUE(conn.ok()) << conn.error().Text();
    return conn.ok() ? *conn : nullptr;
  }

  testing::ProcessResult cli(int uid, std::vector<std::string> args) {
    args.insert(args.begin(), ostralink());
    return RunProcess(asUser(uid, args), userOptions(uid));
  }

  TempDir dir;
  std::string runtime, logs;
  std::map<std::string, std::string> env;
  std::unique_ptr<BackgroundProcess> service;
};

TEST_F(TunService, AConnectionReachesTheProxyIntactAndIsReleasedAfterTimeWait) {
  auto standin = proxy(0);
  // The temporary-insecure relay: its parameter is checked before the proxy
  // is called, and the proxy's refusal comes back wrapped.
  auto conn = adhoc();
  ASSERT_NE(conn, nullptr);
  auto missing = conn->Call("TCPProxy.TempAllowInsecure", {});
  EXPECT_TRUE(missing.error().Text().starts_with("error temporarily allowing insecure seconds for tcp proxy [rpc_conn:"));
  EXPECT_TRUE(missing.error().Text().ends_with("]: seconds not in message")) << missing.error().Text();
  auto tooLong = conn->Call("TCPProxy.TempAllowInsecure", {{"Seconds", "301"}});
  EXPECT_TRUE(tooLong.error().Text().ends_with("]: seconds must be between 1 and 300")) << tooLong.error().Text();
  EXPECT_TRUE(conn->Call("TCPProxy.TempAllowInsecure", {{"Seconds", "30"}}).ok());
  EXPECT_NE(standin->WaitForOutput("insecure 30"), "");
  conn->Close();

  auto r = client(0, 300000);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("greeting: proxy uid:0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("echo intact 300000 bytes"), std::string::npos) << r.out;
  std::string seen = standin->WaitForOutput("accepted 100.64.1.3:");
  EXPECT_NE(seen.find("translate 100.64.1.2:"), std::string::npos) << seen;
  EXPECT_NE(seen.find(" -> 100.64.7.9:22 => 100.64.1.3:"), std::string::npos) << seen;
  // TIME_WAIT lasts 30 s; then the translation goes back to the proxy.
  seen = standin->WaitForOutput("release 100.64.1.3:", 45000);
  ASSERT_NE(seen, "") << readAll(logs);
  EXPECT_EQ(seen.find("abort "), std::string::npos) << "an orderly close is no abort";
  std::string log = readAll(logs);
  EXPECT_NE(log.find("TIME_WAIT completed. Deleting"), std::string::npos) << log;
  EXPECT_NE(log.find("entries removed, 0 connections tracked"), std::string::npos) << log;

  EXPECT_EQ(service->Stop(), 0) << service->Err();
  EXPECT_FALSE(exists("/sys/class/net/oltun")) << "the adapter is removed at the stop";
  EXPECT_FALSE(exists(runtime + "/adhoc.sock"));
}

TEST_F(TunService, UsersReachOnlyTheirOwnProxies) {
  auto alice = proxy(1001);
  auto bob = proxy(1002);
  auto ra = client(1001, 100000);
  auto rb = client(1002, 100000);
  EXPECT_NE(ra.out.find("greeting: proxy uid:1001"), std::string::npos) << ra.out << ra.err;
  EXPECT_NE(ra.out.find("echo intact 100000 bytes"), std::string::npos) << ra.out;
  EXPECT_NE(rb.out.find("greeting: proxy uid:1002"), std::string::npos) << rb.out << rb.err;
  EXPECT_NE(rb.out.find("echo intact 100000 bytes"), std::string::npos) << rb.out;
  // A user without a proxy gets nobody's.
  auto rc = client(1003, 10);
  EXPECT_NE(rc.out.find("connect failed"), std::string::npos) << rc.out;

  auto reg = cli(1001, {"-reg", "https://a.example"});
  EXPECT_EQ(reg.status, 0) << reg.err;
  EXPECT_EQ(reg.out, "Registration successful for: \"https://a.example\"\n");
  EXPECT_NE(alice->WaitForOutput("broker set https://a.example"), "");
  auto getBob = cli(1002, {"-getReg"});
  EXPECT_EQ(getBob.status, 0) << getBob.err;
  EXPECT_EQ(getBob.out, "Current registration: \"\"\n");
  auto getAlice = cli(1001, {"-getReg"});
  EXPECT_EQ(getAlice.out, "Current registration: \"https://a.example\"\n") << getAlice.err;
  auto clear = cli(1001, {"-clearReg"});
  EXPECT_EQ(clear.out, "Registration successfully cleared\n") << clear.err;
  EXPECT_EQ(cli(1001, {"-getReg"}).out, "Current registration: \"\"\n");

  auto nobody = cli(1003, {"-reg", "https://evil.example"});
  EXPECT_EQ(nobody.status, 1);
  EXPECT_EQ(nobody.out, "");
  EXPECT_EQ(nobody.err, "unable to find valid tcp proxy for session id: uid:1003\n");
  EXPECT_EQ(bob->WaitForOutput("broker set", 500), "") << "bob's proxy never saw another user's registration";
  // A caller cannot name another session: the RPC layer sets it from the peer.
  auto conn = adhoc();
  ASSERT_NE(conn, nullptr);
  auto spoofed = conn->Call("TCPProxy.GetTargetBroker", {{"SessionID", "uid:1001"}});
  EXPECT_EQ(spoofed.error().Text(), "unable to find valid tcp proxy for session id: uid:0");
  conn->Close();

  alice->Stop();  // a proxy that goes away: its user's registrations fail, bob's go on
  for (int i = 0; i < 100; ++i) {
    if (cli(1001, {"-getReg"}).status == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(cli(1001, {"-getReg"}).err, "unable to find valid tcp proxy for session id: uid:1001\n");
  EXPECT_EQ(cli(1002, {"-getReg"}).status, 0);
}

// Connections at once and in a row by one user: each gets through (or gets a
// clean refusal), every translation the proxy gave is released, and the
// service ends with its idle threads and descriptors.
TEST_F(TunService, ABurstOfConnectionsFromOneUserAllGetThroughAndEveryTranslationIsReleased) {
  OSTRA_LOAD_TEST();
  auto standin = proxy(1001, true);
  ASSERT_EQ(client(1001, 10).status, 0);  // the first connection opens what stays open
  ASSERT_EQ(waitForReleases(*standin, 45000).held, 0);
  const int threads = threadsOf(service->pid()), descriptors = descriptorsOf(service->pid());

  auto o = userOptions(1001);
  o.timeout_ms = 180000;
  auto r = RunProcess(asUser(1001, {"/usr/bin/prlimit", "--nofile=8192:8192", "--", STANDIN_PATH, "burst",
                                    "100.64.7.9", "22", "2000"}),
                      o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(" refused 0 other"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("connections: "), std::string::npos) << r.out;
  const int ok = std::atoi(r.out.substr(r.out.find("connections: ") + 13).c_str());
  EXPECT_GT(ok, 1900) << r.out << "\n" << readAll(logs).substr(0, 4000);

  Totals t = waitForReleases(*standin, 90000);
  EXPECT_EQ(t.held, 0) << "a client port was never released";
  EXPECT_EQ(t.released, t.translated);
  EXPECT_GE(t.translated, ok + 1);
  std::string log = readAll(logs);
  EXPECT_EQ(count(log, "dropped"), 0u);
  EXPECT_NE(log.rfind("entries removed, 0 connections tracked"), std::string::npos);
  expectIdleFigures(threads, descriptors);
  EXPECT_EQ(service->Stop(), 0) << service->Err();
}

TEST_F(TunService, TenThousandShortConnectionsInARowLeaveTheIdleFigures) {
  OSTRA_LOAD_TEST();
  auto standin = proxy(1001, true);
  ASSERT_EQ(client(1001, 10).status, 0);
  ASSERT_EQ(waitForReleases(*standin, 45000).held, 0);
  const int threads = threadsOf(service->pid()), descriptors = descriptorsOf(service->pid());
  auto o = userOptions(1001);
  o.timeout_ms = 200000;
  auto r = RunProcess(asUser(1001, {STANDIN_PATH, "series", "100.64.7.9", "22", "10000"}), o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("connections: 10000 ok 0 refused 0 other"), std::string::npos) << r.out;
  Totals t = waitForReleases(*standin, 90000);
  EXPECT_EQ(t.held, 0) << "a client port was never released";
  EXPECT_EQ(t.translated, 10001);
  EXPECT_EQ(t.released, 10001);
  expectIdleFigures(threads, descriptors);
}

// The service started as systemd would start it, or with the usual limit of
// 1,024 descriptors: these tests start it themselves.
class TunServiceStart : public TunService {
 protected:
  bool startInSetUp() override { return false; }
};

TEST_F(TunServiceStart, ReadinessIsToldOnlyOnceTheEndpointsAndTheInterfaceExist) {
  const std::string path = dir.path() + "/notify";
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ProcessOptions o;
  o.env = env;
  o.env["NOTIFY_SOCKET"] = path;
  service = std::make_unique<BackgroundProcess>(std::vector<std::string>{ostralink(), "-tun", "-logDir", logs}, o);
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  ASSERT_GT(n, 0) << "no readiness: " << service->Err();
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "READY=1");
  // What a unit ordered after the service relies on is there at that moment.
  EXPECT_TRUE(exists(runtime + "/tun.sock"));
  EXPECT_TRUE(exists(runtime + "/adhoc.sock"));
  auto addr = RunProcess({"/usr/sbin/ip", "-4", "addr", "show", "dev", "oltun"});
  EXPECT_NE(addr.out.find("inet 100.64.1.2/10"), std::string::npos) << addr.out << addr.err;
  EXPECT_NE(addr.out.find(",UP"), std::string::npos) << addr.out;
}

TEST_F(TunServiceStart, OneUsersIdleConnectionsDoNotStarveAnotherUser) {
  rlimit hard{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &hard), 0);
  ASSERT_GT(hard.rlim_max, 4096u) << "the test needs a hard limit above the connections it holds";
  startService({"/usr/bin/prlimit", "--nofile=1024:" + std::to_string(hard.rlim_max), "--"}, {});
  ASSERT_FALSE(HasFatalFailure());
  std::ifstream limits("/proc/" + std::to_string(service->pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line) && !line.starts_with("Max open files")) {
  }
  EXPECT_NE(line.find(" " + std::to_string(hard.rlim_max) + " "), std::string::npos) << line;
  EXPECT_EQ(line.find(" 1024 "), std::string::npos) << "the soft limit was raised: " << line;

  // One user holds 1,100 idle connections to the ad hoc endpoint.
  auto o = userOptions(1001);
  BackgroundProcess holder(asUser(1001, {"/usr/bin/prlimit", "--nofile=4096:4096", "--", STANDIN_PATH, "hold",
                                         runtime + "/adhoc.sock", "1100"}),
                           o);
  ASSERT_NE(holder.WaitForOutput("holding "), "") << holder.Err();
  // Another user's proxy connects and its connections work.
  auto bob = proxy(1002);
  auto r = client(1002, 100000);
  EXPECT_NE(r.out.find("echo intact 100000 bytes"), std::string::npos) << r.out << r.err << readAll(logs).substr(0, 3000);
  // The service is alive, and its log did not grow by lines per connection.
  EXPECT_LT(count(readAll(logs), "Got an adhoc RPC connection"), 100u);
  holder.Stop();
  EXPECT_EQ(service->Stop(), 0) << service->Err();
}

}  // namespace
}  // namespace ostra

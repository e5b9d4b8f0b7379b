// The TUN service as a process, as root in a network namespace of the test's
// own (the namespace, the adapter and every address in it vanish with the
// test process, even when a test fails): the real `ostralink -tun`, stand-in
// TCP proxies that dial its tunnel endpoint, and ordinary programs that
// connect to 100.64.7.9:22. A connection reaches its owner's proxy with its
// bytes intact both ways and is released after TIME_WAIT; users reach only
// their own proxies, by connection and by registration; SIGTERM ends the
// service and removes the adapter. Without root these tests are skipped.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/rpcutil/rpc.h"
#include "tests/support/process.h"

namespace ostra {
namespace {

using testing::BackgroundProcess;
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
    ProcessOptions o;
    o.env = env;
    service = std::make_unique<BackgroundProcess>(std::vector<std::string>{ostralink(), "-tun", "-logDir", logs}, o);
    for (int i = 0; i < 200 && !(exists(runtime + "/adhoc.sock") && exists("/sys/class/net/oltun")); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(exists(runtime + "/adhoc.sock")) << service->Err() << readAll(logs);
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

  std::unique_ptr<BackgroundProcess> proxy(int uid) {
    auto p = std::make_unique<BackgroundProcess>(asUser(uid, {STANDIN_PATH}), userOptions(uid));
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

}  // namespace
}  // namespace ostra

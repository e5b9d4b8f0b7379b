// One hostile local user against the TUN service and another user's TCP
// proxy, as root in a network namespace of the test's own. The real
// `ostralink -tun` runs with 1,024 descriptors (and a higher hard limit it may
// raise them to); two real `ostralink -tcp` proxies run, one of uid B (4242)
// and one of uid A (nobody), with the development relay and broker. uid A
// then floods from a helper process:
// - with the service in a 500-task pids cgroup and B's proxy in a 400-task
//   one (as a service manager's task limit does): idle connections and
//   half-sent frames on adhoc.sock and tun.sock, and 2,000 half-sent HTTP
//   requests to B's page server;
// - with no task limit: 1,100 idle connections to adhoc.sock (and 200 to
//   tun.sock) against the service's 1,024 descriptors.
// While uid A holds its connections and after it lets go, B's -getReg and
// -reg, B's page server and B's connection through the transparent path keep
// working, the service and B's proxy stay alive, and their threads and
// descriptors stay within stated bounds over their idle figures. Every wait
// is bounded. Without root the tests are skipped.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/e2e/e2e_fixture.h"
#include "tools/devbroker/devbroker.h"

namespace ostra::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kUidA = 65534;  // the hostile user (nobody)
constexpr int kUidB = 4242;   // the user who keeps working

// One user's flood may cost a process no more than this over its idle
// figures. Threads: work runs on the event loop and bounded pools, so a
// flood adds at most a pool's worth. Descriptors: half of the 1,024 the
// service starts with, so that one user can never starve the others.
constexpr int kThreadHeadroom = 32;
constexpr int kDescriptorHeadroom = 512;
// After the flood ends the figures return to within this of idle, within
// kSettleLimit: time enough for a connection's work that is still running
// (a frame's stall limit is 10 s) to end.
constexpr int kThreadSlackAfter = 8;
constexpr int kDescriptorSlackAfter = 16;
constexpr std::chrono::seconds kSettleLimit{30};

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string readLogs(const std::string& dir) {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) all += readFile(e.path());
  return all;
}

std::string tail(const std::string& s, size_t n = 1500) { return s.size() > n ? s.substr(s.size() - n) : s; }

// countEntries counts the entries of /proc/<pid>/<what> (task, fd); -1 when
// the process is gone.
int countEntries(int pid, const char* what) {
  std::error_code ec;
  fs::directory_iterator it("/proc/" + std::to_string(pid) + "/" + what, ec);
  if (ec) return -1;
  int n = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return -1;
    ++n;
  }
  return n;
}

// alive reports whether pid runs (exists and is not a zombie).
bool alive(int pid) {
  if (pid <= 0) return false;
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

const char* timedOut(const testing::ProcessResult& r) { return r.timed_out ? " (timed out)" : ""; }

std::vector<std::string> asUid(int uid, std::vector<std::string> argv) {
  std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                  "--regid=" + std::to_string(uid), "--clear-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// PidsCgroup is a child of the machine's pids controller (cgroup v2 when it
// offers pids, else v1) with a task limit, as a service manager's TasksMax
// sets one. Empty path (no group) when this machine offers neither or name
// is empty.
class PidsCgroup {
 public:
  PidsCgroup(const std::string& name, int max_tasks) {
    if (name.empty()) return;
    std::ifstream mounts("/proc/self/mounts");
    std::string v2, v1;
    for (std::string line; std::getline(mounts, line);) {
      std::istringstream f(line);
      std::string dev, dir, type, opts;
      f >> dev >> dir >> type >> opts;
      if (type == "cgroup2" && readFile(dir + "/cgroup.controllers").find("pids") != std::string::npos) v2 = dir;
      if (type == "cgroup" && ("," + opts + ",").find(",pids,") != std::string::npos) v1 = dir;
    }
    if (!v2.empty()) std::ofstream(v2 + "/cgroup.subtree_control") << "+pids";
    const std::string root = !v2.empty() ? v2 : v1;
    if (root.empty()) return;
    const std::string dir = root + "/" + name;
    std::error_code ec;
    fs::create_directory(dir, ec);
    std::ofstream(dir + "/pids.max") << max_tasks;
    if (readFile(dir + "/pids.max") == std::to_string(max_tasks) + "\n") path_ = dir;
  }
  ~PidsCgroup() {
    if (path_.empty()) return;
    // The directory can be removed once its last task has been reaped.
    for (int i = 0; i < 100 && ::rmdir(path_.c_str()) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  const std::string& path() const { return path_; }
  // Wrap returns argv run inside this group (and with `prefix` before it).
  std::vector<std::string> Wrap(std::vector<std::string> argv) const {
    if (path_.empty()) return argv;
    std::vector<std::string> out = {"/bin/sh", "-c", "echo $$ > '" + path_ + "/cgroup.procs' && exec \"$@\"", "sh"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }

 private:
  std::string path_;
};

// Figures of one process: the most seen while sampling.
struct Figures {
  int threads = 0, fds = 0;
  bool died = false;
};

// Sampler watches the threads and descriptors of a few processes every
// 50 ms and keeps the highest figures, until destroyed.
class Sampler {
 public:
  explicit Sampler(std::vector<int> pids) : pids_(std::move(pids)), max_(pids_.size()) {
    thread_ = std::thread([this] {
      while (!stop_) {
        {
          std::lock_guard<std::mutex> l(mu_);
          for (size_t i = 0; i < pids_.size(); ++i) {
            const int t = countEntries(pids_[i], "task"), f = countEntries(pids_[i], "fd");
            if (t < 0 || f < 0 || !alive(pids_[i])) max_[i].died = true;
            max_[i].threads = std::max(max_[i].threads, t);
            max_[i].fds = std::max(max_[i].fds, f);
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~Sampler() {
    stop_ = true;
    thread_.join();
  }
  Figures Max(size_t i) {
    std::lock_guard<std::mutex> l(mu_);
    return max_[i];
  }

 private:
  std::vector<int> pids_;
  std::mutex mu_;
  std::vector<Figures> max_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// idleFigures waits (bounded) until a process's threads and descriptors have
// held still for a second, and returns them.
Figures idleFigures(int pid) {
  Figures last{countEntries(pid, "task"), countEntries(pid, "fd")};
  int steady = 0;
  for (int i = 0; i < 100 && steady < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Figures now{countEntries(pid, "task"), countEntries(pid, "fd")};
    steady = (now.threads == last.threads && now.fds == last.fds) ? steady + 1 : 0;
    last = now;
  }
  return last;
}

class HostileUser : public RelayFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root: a network namespace, the TUN adapter, cgroups and two other uids";
    }
    static bool in_namespace = [] {
      if (::unshare(CLONE_NEWNET) != 0) return false;
      return testing::RunProcess({"/usr/sbin/ip", "link", "set", "lo", "up"}).status == 0;
    }();
    ASSERT_TRUE(in_namespace) << "cannot make a network namespace";
    RelayFixture::SetUp();
    ASSERT_EQ(::chmod(dir->path().c_str(), 0755), 0);
    run = dir->path() + "/run";
    setenv("OSTRALINK_RUNTIME_DIR", run.c_str(), 1);
    StartRelay({"--allow", "100.64.9.7:22=127.0.0.1:" + std::to_string(echo->port())});

    devbroker::Options o;
    o.routes = {devbroker::ParseRoute("100.64.0.0/10=" + relay_address).value()};
    auto b = devbroker::Broker::Start(o, nullptr);
    ASSERT_TRUE(b.ok()) << b.error().Text();
    broker = std::move(*b);
    trust = dir->path() + "/trust.pem";
    std::ifstream relay_ca(ca_file);
    std::ofstream(trust) << relay_ca.rdbuf() << broker->CACertPEM();
    ::chmod(trust.c_str(), 0644);

    const std::string tag = "ostra-hostile-" + std::to_string(::getpid());
    tun_group = std::make_unique<PidsCgroup>(task_limits ? tag + "-tun" : "", 500);
    proxy_group = std::make_unique<PidsCgroup>(task_limits ? tag + "-proxyb" : "", 400);

    // The service as a service manager starts it: 1,024 descriptors (a
    // higher hard limit it may raise them to) and a task limit.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    ASSERT_GT(files.rlim_max, 2048u) << "the hard descriptor limit leaves no room to raise 1,024";
    testing::ProcessOptions po = Options();
    po.env["SSL_CERT_FILE"] = trust;
    tun = std::make_unique<testing::BackgroundProcess>(
        tun_group->Wrap({"/usr/bin/prlimit", "--nofile=1024:" + std::to_string(files.rlim_max), "--", OSTRALINK_BIN, "-tun", "-logDir",
                         dir->path() + "/tunlogs"}),
        po);
    for (int i = 0; i < 400 && !exists(run + "/adhoc.sock"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(exists(run + "/adhoc.sock")) << tun->Err() << readLogs(dir->path() + "/tunlogs");

    page_port = testing::FreeLoopbackPort();
    ASSERT_NE(page_port, 0);
    user_b = StartUser(kUidB, "userb", page_port, proxy_group.get());
    user_a = StartUser(kUidA, "usera", 0, nullptr);
    for (User* u : {&user_b, &user_a}) {
      ASSERT_TRUE(u->proxy) << "uid " << u->uid;
      ASSERT_TRUE(WaitFor(u->home + "/logs", "Got addListenerMessage"))
          << "uid " << u->uid << "'s proxy never took its listener\n"
          << u->proxy->Err() << tail(readLogs(u->home + "/logs"));
    }
  }

  void TearDown() override {
    for (User* u : {&user_a, &user_b}) {
      if (u->proxy) {
        EXPECT_EQ(u->proxy->Stop(), 0) << "uid " << u->uid << "'s proxy\n" << u->proxy->Err();
      }
    }
    if (tun) {
      EXPECT_EQ(tun->Stop(), 0) << "the TUN service\n" << tun->Err();
    }
    user_a.proxy.reset();
    user_b.proxy.reset();
    tun.reset();
    tun_group.reset();
    proxy_group.reset();
    broker.reset();
    if (dir) RelayFixture::TearDown();
  }

  struct User {
    int uid = 0;
    std::string home, browser;
    testing::ProcessOptions options;
    std::unique_ptr<testing::BackgroundProcess> proxy;
  };

  // StartUser gives uid its own home, app data, stand-in browser and TCP
  // proxy (in `group` when given); page_port 0 lets the system choose.
  User StartUser(int uid, const std::string& name, int page_port, const PidsCgroup* group) {
    User u;
    u.uid = uid;
    u.home = dir->path() + "/" + name;
    fs::create_directories(u.home + "/appdata");
    u.browser = u.home + "/browser.sh";
    {
      std::ifstream in(browser);
      std::ofstream(u.browser) << in.rdbuf();
    }
    ::chmod(u.browser.c_str(), 0755);
    for (const auto& e : fs::recursive_directory_iterator(u.home)) {
      EXPECT_EQ(::chown(e.path().c_str(), uid, uid), 0);
    }
    EXPECT_EQ(::chown(u.home.c_str(), uid, uid), 0);
    u.options = Options();
    u.options.env["HOME"] = u.home;
    u.options.env["LOCALAPPDATA"] = u.home + "/appdata";
    u.options.env["XDG_DATA_HOME"] = u.home + "/appdata";
    u.options.env["SSL_CERT_FILE"] = trust;
    const std::string port = std::to_string(page_port);
    u.options.env["OSTRALINK_TEST_ONLY_CONFIG_SERVER_PORTS"] = port + "-" + port;
    u.options.cwd = u.home;
    std::vector<std::string> argv =
        asUid(uid, {OSTRALINK_BIN, "-tcp", "-browser", u.browser, "-logDir", u.home + "/logs"});
    if (group) argv = group->Wrap(argv);
    u.proxy = std::make_unique<testing::BackgroundProcess>(argv, u.options);
    return u;
  }

  bool WaitFor(const std::string& logs, const std::string& needle, int limit_ms = 20000) {
    const auto end = Clock::now() + std::chrono::milliseconds(limit_ms);
    while (readLogs(logs).find(needle) == std::string::npos) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return true;
  }

  // RunAs runs argv as user u, with u's environment and a time limit.
  testing::ProcessResult RunAs(const User& u, std::vector<std::string> argv, int timeout_ms = 12000) {
    testing::ProcessOptions o = u.options;
    o.timeout_ms = timeout_ms;
    return testing::RunProcess(asUid(u.uid, std::move(argv)), o);
  }

  // CheckUserB checks everything uid B relies on and names what broke.
  void CheckUserB(const std::string& when) {
    const std::string target = "https://" + broker->Address();
    auto get = RunAs(user_b, {OSTRALINK_BIN, "-getReg"});
    EXPECT_EQ(get.status, 0) << when << ": uid B's -getReg failed" << timedOut(get) << "\n" << get.err;
    EXPECT_TRUE(get.out.starts_with("Current registration: \"" + target + "\"\n"))
        << when << ": uid B's -getReg\n" << get.out << get.err;
    auto reg = RunAs(user_b, {OSTRALINK_BIN, "-reg", target});
    EXPECT_EQ(reg.status, 0) << when << ": uid B's -reg failed" << timedOut(reg) << "\n" << reg.err;
    auto page = RunAs(user_b, {"/usr/bin/curl", "-sS", "-m", "10",
                               "http://127.0.0.1:" + std::to_string(page_port) + "/status"});
    EXPECT_EQ(page.status, 0) << when << ": uid B's page server did not answer B" << timedOut(page) << "\n" << page.err;
    EXPECT_NE(page.out.find(target), std::string::npos) << when << ": uid B's page server\n" << page.out;
    auto through = RunAs(user_b, {HOSTILE_PEER_PATH, "echo", "100.64.9.7", "22", "262144", "15000"}, 20000);
    EXPECT_EQ(through.status, 0) << when << ": uid B's connection through the transparent path" << timedOut(through) << "\n"
                                 << through.err << tail(readLogs(user_b.home + "/logs"));
  }

  // Flood runs hostile_peer's flood as uid A with `attack` (its arguments)
  // and checks uid B and both processes before, during and after it.
  void Flood(std::vector<std::string> attack) {
    // B registers, logs in once and carries bytes before anything else happens.
    const std::string target = "https://" + broker->Address();
    auto reg = RunAs(user_b, {OSTRALINK_BIN, "-reg", target});
    ASSERT_EQ(reg.status, 0) << "uid B's first -reg\n" << reg.err << tail(readLogs(dir->path() + "/tunlogs"));
    CheckUserB("before the flood");
    ASSERT_FALSE(HasFailure());

    const int tun_pid = tun->pid(), proxy_pid = user_b.proxy->pid();
    const Figures tun_idle = idleFigures(tun_pid), proxy_idle = idleFigures(proxy_pid);
    ASSERT_GT(tun_idle.threads, 0);
    ASSERT_GT(proxy_idle.threads, 0);
    const std::string figures = "idle: service " + std::to_string(tun_idle.threads) + " threads, " +
                                std::to_string(tun_idle.fds) + " descriptors; uid B's proxy " +
                                std::to_string(proxy_idle.threads) + " threads, " + std::to_string(proxy_idle.fds) +
                                " descriptors; pids cgroups " + (tun_group->path().empty() ? "not available" : "in use");
    RecordProperty("idle_figures", figures);

    {
      Sampler sampler({tun_pid, proxy_pid});
      testing::ProcessOptions ao = user_a.options;
      attack.insert(attack.begin(), {HOSTILE_PEER_PATH, "flood"});
      attack.insert(attack.end(), {"--hold", "150"});
      testing::BackgroundProcess attacker(asUid(kUidA, attack), ao);
      const std::string out = attacker.WaitForOutput("ready\n", 90000);
      ASSERT_FALSE(out.empty()) << "the flood never got going\n" << attacker.Err();
      RecordProperty("flood", out);
      // Let whatever each connection costs pile up, then check B while A holds on.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      CheckUserB("during the flood");
      EXPECT_TRUE(alive(tun_pid)) << "the TUN service died during the flood\n" << tun->Err();
      EXPECT_TRUE(alive(proxy_pid)) << "uid B's proxy died during the flood\n" << user_b.proxy->Err();

      const Figures tun_max = sampler.Max(0), proxy_max = sampler.Max(1);
      EXPECT_FALSE(tun_max.died) << "the TUN service died during the flood\n" << tun->Err();
      EXPECT_FALSE(proxy_max.died) << "uid B's proxy died during the flood\n" << user_b.proxy->Err();
      EXPECT_LE(tun_max.threads, tun_idle.threads + kThreadHeadroom)
          << "the TUN service's threads grew with uid A's connections (" << figures << ")\n" << out;
      EXPECT_LE(tun_max.fds, tun_idle.fds + kDescriptorHeadroom)
          << "the TUN service's descriptors grew with uid A's connections (" << figures << ")\n" << out;
      EXPECT_LE(proxy_max.threads, proxy_idle.threads + kThreadHeadroom)
          << "uid B's proxy's threads grew with uid A's page requests (" << figures << ")\n" << out;
      EXPECT_LE(proxy_max.fds, proxy_idle.fds + kDescriptorHeadroom)
          << "uid B's proxy's descriptors grew with uid A's page requests (" << figures << ")\n" << out;
      attacker.Stop();  // killed while it holds its connections
    }

    // uid A let go: what its connections cost is given back.
    auto settled = [](int pid, const Figures& idle) {
      const auto end = Clock::now() + kSettleLimit;
      Figures now{};
      do {
        now = {countEntries(pid, "task"), countEntries(pid, "fd")};
        if (now.threads <= idle.threads + kThreadSlackAfter && now.fds <= idle.fds + kDescriptorSlackAfter) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      } while (Clock::now() < end);
      return now;
    };
    const Figures tun_after = settled(tun_pid, tun_idle), proxy_after = settled(proxy_pid, proxy_idle);
    EXPECT_LE(tun_after.threads, tun_idle.threads + kThreadSlackAfter)
        << "the TUN service kept threads after the flood (" << figures << ")";
    EXPECT_LE(tun_after.fds, tun_idle.fds + kDescriptorSlackAfter)
        << "the TUN service kept descriptors after the flood (" << figures << ")";
    EXPECT_LE(proxy_after.threads, proxy_idle.threads + kThreadSlackAfter)
        << "uid B's proxy kept threads after the flood (" << figures << ")";
    EXPECT_LE(proxy_after.fds, proxy_idle.fds + kDescriptorSlackAfter)
        << "uid B's proxy kept descriptors after the flood (" << figures << ")";
    CheckUserB("after the flood");
    EXPECT_TRUE(alive(tun_pid)) << "the TUN service died after the flood\n" << tun->Err();
    EXPECT_TRUE(alive(proxy_pid)) << "uid B's proxy died after the flood\n" << user_b.proxy->Err();
  }

  bool task_limits = true;  // the service and B's proxy in pids cgroups
  std::string run, trust;
  int page_port = 0;
  std::unique_ptr<devbroker::Broker> broker;
  std::unique_ptr<PidsCgroup> tun_group, proxy_group;
  std::unique_ptr<testing::BackgroundProcess> tun;
  User user_a, user_b;
};

// Threads: uid A's connections to both endpoints (300 with a frame that never
// ends) with the service in a 500-task group, and 2,000 half-sent requests to
// B's page server with B's proxy in a 400-task group.
TEST_F(HostileUser, AThreadFloodByOneUserLeavesTheServiceAndAnotherUsersProxyWorking) {
  Flood({"--unix", run + "/adhoc.sock", "700", "150", "--unix", run + "/tun.sock", "300", "150", "--tcp",
         std::to_string(page_port), "2000"});
}

// Descriptors: with no task limit, 1,100 idle connections by uid A against
// the service's 1,024 descriptors.
class HostileUserWithoutTaskLimits : public HostileUser {
 protected:
  void SetUp() override {
    task_limits = false;
    HostileUser::SetUp();
  }
};

TEST_F(HostileUserWithoutTaskLimits, ADescriptorFloodByOneUserLeavesTheServiceAndAnotherUsersProxyWorking) {
  Flood({"--unix", run + "/adhoc.sock", "1100", "0", "--unix", run + "/tun.sock", "200", "0"});
}

}  // namespace
}  // namespace ostra::e2e

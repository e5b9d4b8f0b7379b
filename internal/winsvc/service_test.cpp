// The systemd service layer: ExecStart quoting, the unit files written and
// removed, the systemctl calls (through a stand-in that records them), the
// failure texts, the TUN interface removal, and the service protocol.
#include "internal/winsvc/service.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/process.h"

namespace ostra::winsvc {
namespace {

using ::testing::HasSubstr;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string selfExe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

TEST(ExecStartLine, QuotesEveryWordBySystemdRules) {
  EXPECT_EQ(execStartLine({"/usr/bin/ostralink", "-tun"}), R"("/usr/bin/ostralink" "-tun")");
  EXPECT_EQ(execStartLine({"/opt/my tools/ostralink", "-logDir", "/var/log/50%$HOME"}),
            R"("/opt/my tools/ostralink" "-logDir" "/var/log/50%%$$HOME")");
  EXPECT_EQ(execStartLine({"/a\"b\\c", "x\ny\tz\x01"}), R"("/a\"b\\c" "x\ny\tz\x01")");
  EXPECT_EQ(execStartLine({"/bin/x", ""}), R"("/bin/x" "")");
}

TEST(UnitText, SystemAndUserUnits) {
  const std::string sys = unitText("oltun", "OstraLink TUN mode", "Manages the OstraLink TUN adapter",
                                   {"/usr/bin/ostralink", "-tun"}, false);
  EXPECT_EQ(sys,
            "# oltun.service: Manages the OstraLink TUN adapter, installed by \"ostralink -svcinstall\".\n"
            "[Unit]\n"
            "Description=OstraLink TUN mode\n"
            "Documentation=man:ostralink(1)\n"
            "After=network.target\n"
            "\n[Service]\n"
            "Type=notify\n"
            "NotifyAccess=main\n"
            "ExecStart=\"/usr/bin/ostralink\" \"-tun\"\n"
            "KillMode=mixed\n"
            "\n[Install]\n"
            "WantedBy=multi-user.target\n");
  const std::string user = unitText("oltcp", "OstraLink TCP Mode", "The main persistent OstraLink process",
                                    {"/usr/bin/ostralink", "-tcp"}, true);
  EXPECT_THAT(user, HasSubstr("WantedBy=default.target\n"));
  EXPECT_THAT(user, Not(HasSubstr("After=network.target")));
}

// The systemctl stand-in: records each call as one line in calls.log; fails
// (exit 1, with a message) the calls whose verb is listed in fail.txt; and
// fails loudly (exit 99) when it cannot record.
class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    units_ = dir_.path() + "/units";
    calls_ = dir_.path() + "/calls.log";
    fail_ = dir_.path() + "/fail.txt";
    const std::string script = dir_.path() + "/systemctl";
    std::ofstream(script) << "#!/bin/sh\n"
                             "echo \"$*\" >> '" + calls_ + "' || { echo 'stand-in: cannot record' >&2; exit 99; }\n"
                             "for v in $(cat '" + fail_ + "' 2>/dev/null); do\n"
                             "  for a in \"$@\"; do [ \"$a\" = \"$v\" ] && { echo \"stand-in: $v fails\" >&2; exit 1; }; done\n"
                             "done\n"
                             "exit 0\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    setenv("OSTRALINK_UNIT_DIR", units_.c_str(), 1);
    setenv("OSTRALINK_SYSTEMCTL", script.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("OSTRALINK_UNIT_DIR");
    unsetenv("OSTRALINK_SYSTEMCTL");
  }
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    std::ifstream in(calls_);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    std::filesystem::remove(calls_);
    return out;
  }
  void FailOn(const std::string& verbs) { std::ofstream(fail_) << verbs << "\n"; }
  // user: the "--user " that ordinary users' oltcp calls carry.
  static std::string user(const std::string& name) {
    return name == "oltcp" && geteuid() != 0 ? "--user " : "";
  }

  // CaptureStderr runs f with standard error going to a file and returns what was written.
  template <class F>
  std::string CaptureStderr(F f) {
    const std::string path = dir_.path() + "/stderr.txt";
    int saved = dup(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
    f();
    dup2(saved, 2);
    close(saved);
    return readFile(path);
  }

  ostra::testing::TempDir dir_;
  std::string units_, calls_, fail_;
};

TEST_F(ServiceFixture, InstallWritesTheUnitAndLoadsEnablesStartsIt) {
  for (const std::string name : {"oltun", "oltcp"}) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(InstallService(name, "Display", "Description", {"-" + name.substr(2), "-logDir", "/var/log/o l"}));
    EXPECT_EQ(UnitPath(name), units_ + "/" + name + ".service");
    EXPECT_THAT(readFile(UnitPath(name)),
                HasSubstr("ExecStart=\"" + selfExe() + "\" \"-" + name.substr(2) + "\" \"-logDir\" \"/var/log/o l\"\n"));
    const std::string u = user(name);
    EXPECT_EQ(Calls(), (std::vector<std::string>{u + "daemon-reload", u + "enable " + name + ".service",
                                                   u + "start " + name + ".service"}));
    // Installing again replaces the unit in place and restarts the service.
    ASSERT_FALSE(InstallService(name, "Display", "Description", {"-" + name.substr(2)}));
    EXPECT_EQ(Calls(), (std::vector<std::string>{u + "daemon-reload", u + "enable " + name + ".service",
                                                   u + "restart " + name + ".service"}));
    EXPECT_THAT(readFile(UnitPath(name)), HasSubstr("\" \"-" + name.substr(2) + "\"\nKillMode"));
    if (std::filesystem::exists("/usr/bin/systemd-analyze")) {
      auto r = ostra::testing::RunProcess({"/usr/bin/systemd-analyze", "verify", "--man=no", UnitPath(name)});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out + r.err, "") << "systemd accepts the unit as written";
    }

    ASSERT_FALSE(UninstallService(name));
    EXPECT_FALSE(std::filesystem::exists(UnitPath(name)));
    EXPECT_EQ(Calls(), (std::vector<std::string>{u + "stop " + name + ".service", u + "disable " + name + ".service",
                                                   u + "daemon-reload"}));
  }
  EXPECT_TRUE(std::filesystem::is_empty(units_));
}

TEST_F(ServiceFixture, FailureTexts) {
  // Removing a service that is not installed succeeds with a note on standard error.
  std::string err = CaptureStderr([] { EXPECT_FALSE(RemoveService("oltcp")); });
  EXPECT_EQ(err, "Cannot find service, continuing: open " + units_ + "/oltcp.service: no such file or directory\n");
  EXPECT_EQ(Calls(), std::vector<std::string>{});

  // A failed start fails the installation with systemctl's error.
  FailOn("start");
  Error e = InstallService("oltun", "D", "d", {"-tun"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "systemctl start oltun.service: exit status 1");
  std::filesystem::remove(fail_);
  ASSERT_FALSE(InstallService("oltun", "D", "d", {"-tun"}));
  Calls();

  // A failed stop is reported and removal goes on; a failed disable ends it.
  FailOn("stop");
  err = CaptureStderr([] { EXPECT_FALSE(RemoveService("oltun")); });
  // (systemctl's own complaint comes first on the same standard error)
  EXPECT_EQ(err.substr(err.find("Cannot stop")),
            "Cannot stop oltun: systemctl stop oltun.service: exit status 1 [*winsvc.SystemctlError]\n");
  EXPECT_FALSE(std::filesystem::exists(UnitPath("oltun")));

  ASSERT_FALSE(InstallService("oltun", "D", "d", {"-tun"}));
  FailOn("disable");
  e = RemoveService("oltun");
  EXPECT_EQ(e.Text(), "Cannot delete service: systemctl disable oltun.service: exit status 1");
  EXPECT_TRUE(std::filesystem::exists(UnitPath("oltun")));

  // systemctl cannot be run at all: the service manager cannot be reached.
  setenv("OSTRALINK_SYSTEMCTL", "/nonexistent/systemctl", 1);
  e = RemoveService("oltun");
  EXPECT_EQ(e.Text(), "Cannot connect to service manager: fork/exec /nonexistent/systemctl: no such file or directory");
}

// unitMode gives the permission bits of a unit file.
unsigned unitMode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(ServiceFixture, UnitsAre0644WhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{077}, mode_t{0222}}) {
    SCOPED_TRACE(mask);
    mode_t old = umask(mask);
    Error e = InstallService("oltun", "D", "d", {"-tun"});  // first a new unit, then a replaced one
    umask(old);
    ASSERT_FALSE(e);
    EXPECT_EQ(unitMode(UnitPath("oltun")), 0644u);
  }
  // Nothing but the unit is left in the folder (no temporary files).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(units_), std::filesystem::directory_iterator()), 1);
}

TEST_F(ServiceFixture, AFailedInstallationLeavesThePreviousState) {
  // A new unit whose service cannot be enabled or started is disabled and removed.
  for (const std::string verb : {"enable", "start", "daemon-reload"}) {
    SCOPED_TRACE(verb);
    FailOn(verb);
    ASSERT_TRUE(InstallService("oltun", "D", "d", {"-tun"}));
    EXPECT_FALSE(std::filesystem::exists(UnitPath("oltun")));
    EXPECT_TRUE(std::filesystem::is_empty(units_));
    const auto calls = Calls();
    if (verb != "daemon-reload") {
      EXPECT_THAT(calls, ::testing::Contains("disable oltun.service"));
      EXPECT_EQ(calls.back(), "daemon-reload") << "systemd forgets the removed unit";
    }
  }

  // A working unit survives a re-installation that fails: it is written back
  // and its service started again.
  std::filesystem::remove(fail_);
  ASSERT_FALSE(InstallService("oltun", "D", "d", {"-tun", "-logDir", "/var/log/old"}));
  const std::string working = readFile(UnitPath("oltun"));
  Calls();
  FailOn("restart");
  ASSERT_TRUE(InstallService("oltun", "D", "d", {"-tun", "-logDir", "/var/log/new"}));
  EXPECT_EQ(readFile(UnitPath("oltun")), working);
  EXPECT_EQ(unitMode(UnitPath("oltun")), 0644u);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"daemon-reload", "enable oltun.service", "restart oltun.service",
                                               "daemon-reload", "start oltun.service"}));
  // A unit folder that cannot be written leaves the working unit as it was.
  std::filesystem::remove(fail_);
  if (geteuid() != 0) {
    std::filesystem::permissions(units_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    EXPECT_TRUE(InstallService("oltun", "D", "d", {"-tun", "-logDir", "/var/log/new"}));
    std::filesystem::permissions(units_, std::filesystem::perms::owner_all);
    EXPECT_EQ(readFile(UnitPath("oltun")), working);
    EXPECT_EQ(Calls(), std::vector<std::string>{});
  }
}

// makeTun creates a persistent TUN interface "oltun" (in the current network namespace).
bool makeTun() {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, "oltun", IFNAMSIZ - 1);
  bool ok = ioctl(fd, TUNSETIFF, &ifr) == 0 && ioctl(fd, TUNSETPERSIST, 1) == 0;
  close(fd);
  return ok;
}

TEST_F(ServiceFixture, OnlyTheTunServiceRemovesTheInterface) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a TUN interface";
  // This test runs in its own process (one test per process under ctest); run it in a child anyway.
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0 || !makeTun()) _exit(2);
    if (InstallService("oltcp", "D", "d", {"-tcp"}) || InstallService("oltcp", "D", "d", {"-tcp"}) ||
        UninstallService("oltcp")) {
      _exit(3);
    }
    if (if_nametoindex("oltun") == 0) _exit(4);  // the TCP proxy's unit left the interface alone
    if (UninstallService("oltun")) _exit(8);
    if (if_nametoindex("oltun") == 0) _exit(9);  // no oltun unit was there: the interface is not its own
    if (InstallService("oltun", "D", "d", {"-tun"}) || UninstallService("oltun")) _exit(5);
    if (if_nametoindex("oltun") != 0) _exit(6);  // removing the TUN service removed it
    if (RemoveTunAdapter()) _exit(7);            // and an absent interface is no error
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// NotifyListener is a datagram socket standing in for systemd's notify socket.
struct NotifyListener {
  explicit NotifyListener(const std::string& path) {
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    socklen_t len = sizeof a;
    if (path[0] == '@') {
      a.sun_path[0] = '\0';
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    }
    ok = bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0;
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifyListener() { close(fd); }
  std::string Next() {
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "<nothing>";
  }
  int fd;
  bool ok;
};

TEST_F(ServiceFixture, ReadinessAndAnOrderlyStopOnSigterm) {
  unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(NotifyReady()) << "without systemd there is nobody to tell";

  const std::string abstract = "@ostra-notify-" + std::to_string(getpid());
  NotifyListener abs(abstract);
  ASSERT_TRUE(abs.ok);
  setenv("NOTIFY_SOCKET", abstract.c_str(), 1);
  ASSERT_FALSE(NotifyReady());
  EXPECT_EQ(abs.Next(), "READY=1");

  NotifyListener sock(dir_.path() + "/notify");
  ASSERT_TRUE(sock.ok);
  setenv("NOTIFY_SOCKET", (dir_.path() + "/notify").c_str(), 1);
  std::thread protocol([] { RunServiceProtocol("oltcp"); });
  EXPECT_EQ(sock.Next(), "READY=1");
  kill(getpid(), SIGTERM);  // the process goes on: the protocol takes the signal
  protocol.join();
  EXPECT_EQ(sock.Next(), "STOPPING=1");
  unsetenv("NOTIFY_SOCKET");
}

TEST(IsService, NeedsSystemdAsTheParent) {
  unsetenv("INVOCATION_ID");
  EXPECT_FALSE(IsService());
  setenv("INVOCATION_ID", "0123456789abcdef", 1);
  EXPECT_FALSE(IsService()) << "a child of a service inherits INVOCATION_ID but is no service";
  // A child whose parent is named "systemd" is one.
  char old_name[17] = {};
  prctl(PR_GET_NAME, old_name);
  prctl(PR_SET_NAME, "systemd");
  pid_t pid = fork();
  if (pid == 0) _exit(IsService() ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  prctl(PR_SET_NAME, old_name);
  unsetenv("INVOCATION_ID");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace ostra::winsvc

// The sshuttle baseline: one bulk stream each way through sshuttle to the
// benchmark's loopback target, in the benchmark's network namespace.
//
// The layout, all inside that namespace:
//   - the target gets the address 10.77.0.1:22, routed to an idle TUN
//     interface "olbench0" (nothing reads it: every packet for 10.77.0.1 is
//     rewritten before it would leave);
//   - sshuttle runs as root against an sshd on loopback and forwards
//     10.77.0.0/16, but only for the uid "nobody" (its --user switch): the
//     streams are made by a child process running as nobody, and sshuttle's
//     own server side, which runs as root on this same machine, connects to
//     10.77.0.1:22 without being caught by its own redirect;
//   - a DNAT rule for everyone but nobody turns 10.77.0.1:22 into the
//     target's 127.0.0.1 port, so the server side reaches the target the
//     transparent path reaches.
// sshuttle runs with --no-latency-control, its setting for bulk transfers.
// Every process started here runs in a process group of its own that is
// ended (SIGTERM, then SIGKILL) on the way out, and gets SIGTERM should the
// benchmark die first.
#include "bench/transparent/sshuttle_baseline.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/support/bench_io.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"

namespace ostra::bench {

namespace {

using Steady = std::chrono::steady_clock;

constexpr const char* kSubnet = "10.77.0.0/16";
constexpr const char* kTargetIP = "10.77.0.1";
constexpr int kTargetPort = 22;

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// lastLine is the last non-empty line of a log file, for failure reasons.
std::string lastLine(const std::string& path) {
  std::ifstream in(path);
  std::string line, last;
  while (std::getline(in, line)) {
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
    if (!line.empty()) last = line;
  }
  return last.empty() ? "(empty log)" : last;
}

// Group runs a program as the leader of a new process group, with its
// standard output and error in a log file; Stop ends the whole group.
class Group {
 public:
  Group(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::string& log)
      : log_(log) {
    SpawnArgs args(argv, env);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execve(args.Argv()[0], args.Argv(), args.Envp());
      ::_exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);  // also here: no window in which Stop misses the group
    ::close(out);
  }
  ~Group() { Stop(); }
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  bool Started() const { return pid_ > 0; }
  // Running reports whether the leader is still alive.
  bool Running() {
    if (pid_ <= 0 || reaped_) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
  }
  std::string LastLogLine() const { return lastLine(log_); }

  // Stop sends SIGTERM to the group, gives it three seconds to end (the
  // leader and everything it started), then kills what is left.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    auto deadline = Steady::now() + std::chrono::seconds(3);
    while (Steady::now() < deadline) {
      Running();
      if (reaped_ && ::kill(-pid_, 0) != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-pid_, SIGKILL);
    if (!reaped_) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// asUser runs fn in a child process under uid/gid, killed after timeout_s
// seconds, and returns the number it reports; nullopt when it fails.
std::optional<double> asUser(uid_t uid, gid_t gid, unsigned timeout_s, const std::function<double()>& fn) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::alarm(timeout_s);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      ::_exit(2);
    }
    double v = fn();
    ssize_t n = ::write(p[1], &v, sizeof v);
    ::_exit(n == sizeof v ? 0 : 1);
  }
  ::close(p[1]);
  if (pid < 0) {
    ::close(p[0]);
    return std::nullopt;
  }
  double v = 0;
  ssize_t n;
  do n = ::read(p[0], &v, sizeof v);
  while (n < 0 && errno == EINTR);
  ::close(p[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (n != sizeof v || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return std::nullopt;
  return v;
}

// dialTarget connects to 10.77.0.1:22; with timeout_s > 0, connect and
// reads give up after that long. -1 on failure.
int dialTarget(int timeout_s) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (timeout_s > 0) {
    timeval tv{timeout_s, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kTargetPort);
  ::inet_pton(AF_INET, kTargetIP, &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// probe reports 0 when an echo through 10.77.0.1:22 comes back, -1 otherwise.
double probe() {
  int fd = dialTarget(2);
  if (fd < 0) return -1;
  char c = 0;
  bool ok = writeAll(fd, "Ex", 2) && readFull(fd, &c, 1) && c == 'x';
  ::close(fd);
  return ok ? 0 : -1;
}

bool waitForListener(int port, std::chrono::seconds limit) {
  auto deadline = Steady::now() + limit;
  while (Steady::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// run runs a set-up command; the empty string when it succeeded, else why not.
std::string run(const std::vector<std::string>& argv) {
  auto r = testing::RunProcess(argv);
  if (r.status == 0) return "";
  std::string cmd;
  for (auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
  std::string err = r.err.substr(0, r.err.find('\n'));
  return "\"" + cmd + "\" failed (" + std::to_string(r.status) + "): " + err;
}

SshuttleFigures fail(const std::string& reason) {
  SshuttleFigures f;
  f.reason = reason;
  return f;
}

}  // namespace

SshuttleFigures MeasureSshuttle(const std::string& dir, int target_port, uint64_t bytes) {
  for (const char* tool : {"/usr/bin/sshuttle", "/usr/sbin/iptables", "/usr/sbin/sshd", "/usr/bin/ssh",
                           "/usr/bin/ssh-keygen", "/usr/bin/python3"}) {
    if (!exists(tool)) return fail(std::string(tool) + " is not installed");
  }
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) return fail("no user \"nobody\" to run the streams as");
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  const std::string d = dir + "/sshuttle";
  std::filesystem::create_directories(d);

  // 10.77.0.1:22 is the target: routed to an idle interface, rewritten to
  // the loopback target for everyone but the streams' user.
  const std::string to = "127.0.0.1:" + std::to_string(target_port);
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"/usr/sbin/ip", "tuntap", "add", "mode", "tun", "olbench0"},
           {"/usr/sbin/ip", "addr", "add", "10.78.0.1/32", "dev", "olbench0"},
           {"/usr/sbin/ip", "link", "set", "olbench0", "up"},
           {"/usr/sbin/ip", "route", "add", kSubnet, "dev", "olbench0"},
           {"/usr/sbin/iptables", "-w", "-t", "nat", "-A", "OUTPUT", "-p", "tcp", "-d", std::string(kTargetIP) + "/32",
            "--dport", std::to_string(kTargetPort), "-m", "owner", "!", "--uid-owner", std::to_string(uid), "-j",
            "DNAT", "--to-destination", to}}) {
    if (std::string why = run(cmd); !why.empty()) return fail(why);
  }

  // An sshd on loopback that lets root in with a key made here.
  std::error_code ignored;
  std::filesystem::create_directories("/run/sshd", ignored);
  for (const char* key : {"host_key", "client_key"}) {
    if (std::string why = run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d + "/" + key});
        !why.empty()) {
      return fail(why);
    }
  }
  std::filesystem::copy_file(d + "/client_key.pub", d + "/authorized_keys", ignored);
  const int ssh_port = testing::FreeLoopbackPort();
  std::ofstream(d + "/sshd_config") << "Port " << ssh_port << "\nListenAddress 127.0.0.1\nHostKey " << d
                                    << "/host_key\nPidFile " << d << "/sshd.pid\nAuthorizedKeysFile " << d
                                    << "/authorized_keys\nStrictModes no\nPasswordAuthentication no\n"
                                       "KbdInteractiveAuthentication no\nUsePAM no\nPermitRootLogin yes\n"
                                       "PermitUserRC no\nLogLevel ERROR\n";
  Group sshd({"/usr/sbin/sshd", "-D", "-e", "-f", d + "/sshd_config"}, {}, d + "/sshd.log");
  if (!sshd.Started() || !waitForListener(ssh_port, std::chrono::seconds(10))) {
    return fail("sshd did not start: " + sshd.LastLogLine());
  }

  const std::string ssh_cmd = "/usr/bin/ssh -F none -i " + d + "/client_key -o IdentitiesOnly=yes -o UserKnownHostsFile=" +
                              d + "/known_hosts -o StrictHostKeyChecking=no -o BatchMode=yes -o LogLevel=ERROR";
  const int listen_port = testing::FreeLoopbackPort();
  Group sshuttle({"/usr/bin/sshuttle", "--method", "nat", "--user", "nobody",
                  "--no-latency-control", "--python", "/usr/bin/python3", "-l",
                  "127.0.0.1:" + std::to_string(listen_port), "-e", ssh_cmd, "-r",
                  "root@127.0.0.1:" + std::to_string(ssh_port), kSubnet},
                 {{"HOME", d}}, d + "/sshuttle.log");
  if (!sshuttle.Started()) return fail("cannot start sshuttle");

  // sshuttle is ready when its redirect carries an echo to the target.
  bool ready = false;
  for (auto deadline = Steady::now() + std::chrono::seconds(30); !ready && Steady::now() < deadline;) {
    if (!sshuttle.Running()) return fail("sshuttle ended: " + sshuttle.LastLogLine());
    auto r = asUser(uid, gid, 5, probe);
    ready = r && *r == 0;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (!ready) return fail("no probe reached the target through sshuttle in 30 s: " + sshuttle.LastLogLine());

  // A stream must manage 1 MiB/s to count.
  const unsigned limit = 60 + static_cast<unsigned>(bytes >> 20);
  SshuttleFigures f;
  auto up = asUser(uid, gid, limit, [bytes] {
    int fd = dialTarget(0);
    if (fd < 0) return -1.0;
    double s = upload(fd, fd, bytes, true);
    ::close(fd);
    return s;
  });
  auto down = asUser(uid, gid, limit, [bytes] {
    int fd = dialTarget(0);
    if (fd < 0) return -1.0;
    double s = download(fd, fd, bytes);
    ::close(fd);
    return s;
  });
  if (!up || *up <= 0) return fail("the stream up through sshuttle failed: " + sshuttle.LastLogLine());
  if (!down || *down <= 0) return fail("the stream down through sshuttle failed: " + sshuttle.LastLogLine());
  f.measured = true;
  f.up_seconds = *up;
  f.down_seconds = *down;
  return f;
}

}  // namespace ostra::bench

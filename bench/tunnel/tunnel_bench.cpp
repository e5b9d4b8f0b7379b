// tunnel_bench: drives one measurement and prints it as "key=value" words.
//
//   tunnel_bench tunnel --relay HOST:PORT --ca FILE --mib N --dir up|down
//       one tunnel through the relay; the local side is a loopback TCP
//       connection driven by this process (the kind of local leg the
//       baseline has, with the same buffer sizing). cpu_s is this
//       process's CPU time minus the driving thread's own, i.e. the tunnel's.
//   tunnel_bench tcp --addr HOST:PORT --mib N --dir up|down
//       the same transfer over a plain TCP connection (to a TLS baseline's
//       local port); the caller measures the baseline's CPU itself.
//   tunnel_bench tunnel-idle --relay HOST:PORT[,HOST:PORT...] --ca FILE --count N [--system-roots 1]
//       opens N idle tunnels (in turn through the relays) and reports the
//       resident memory they added and the process's threads. With
//       --system-roots the tunnels trust the system's store (SSL_CERT_FILE
//       names it; it must hold the relays' CA) instead of FILE alone.
//   tunnel_bench tcp-idle --addr HOST:PORT --count N --hold-file FILE
//       opens N idle TCP connections, writes FILE when they are open, and
//       holds them until FILE is removed.
//   tunnel_bench tunnel-many ...   many tunnels moving data at once (tunnel_many.cpp)
//   tunnel_bench ssh-mode ...      the executable in SSH mode (ssh_mode.cpp)
//   tunnel_bench tls-floor --addr HOST:PORT --ca FILE --mib N --dir up|down
//       the same transfer through a bare TLS forwarder with this client's TLS
//       settings to a TLS server (tls_floor.cpp); cpu_s as for tunnel.
//
// The target protocol is tools/devrelay/targets.h's: "C" upload to a counting sink
// that answers with the count, "D" download from a source, "I" idle.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include "bench/tunnel/bench_util.h"
#include "bench/tunnel/tunnel_modes.h"
#include "tools/devrelay/net.h"
#include "tools/devrelay/targets.h"

namespace {

using namespace ostra;
using namespace ostra::tunnelbench;
using devrelay::testing::WriteAllFd;

int RunTunnel(const Args& a) {
  const uint64_t bytes = std::stoull(a.Get("--mib", "256")) * kMiB;
  const std::string dir = a.Get("--dir", "up");
  RunningTunnel rt;
  if (Error err = OpenTunnel(a.Get("--relay"), ReadFileText(a.Get("--ca")), "bench-" + dir + "-" + std::to_string(getpid()), &rt,
                             LocalLeg::kLoopbackTCP)) {
    std::cerr << "tunnel_bench: dial: " << err.Text() << "\n";
    return 1;
  }
  const double cpu0 = ProcessCPU(), driver0 = ThreadCPU();
  const auto t0 = std::chrono::steady_clock::now();
  std::string failure = Transfer(rt.fd, dir, bytes);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = (ProcessCPU() - cpu0) - (ThreadCPU() - driver0);
  rt.WaitEnded();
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
  SetBlocking(*fd);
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

// DescriptorHolder is a child process that keeps the benchmark's ends of
// the tunnels' local sides open, so that this process holds only what the
// tunnels themselves hold (two descriptors each), as a proxy would.
class DescriptorHolder {
 public:
  // Start forks the holder; call it before any thread starts.
  bool Start() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return false;
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::close(sv[0]);
      Hold(sv[1]);  // until the benchmark closes its end
      ::_exit(0);
    }
    ::close(sv[1]);
    control_ = sv[0];
    return true;
  }
  // Give passes fd to the holder and closes it here.
  bool Give(int fd) {
    char byte = 'F';
    iovec iov{&byte, 1};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = space;
    msg.msg_controllen = sizeof space;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    const bool ok = ::sendmsg(control_, &msg, MSG_NOSIGNAL) == 1;
    ::close(fd);
    return ok;
  }
  // Stop ends the holder, which closes everything it holds.
  void Stop() {
    if (control_ >= 0) ::close(control_);
    control_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  ~DescriptorHolder() { Stop(); }

 private:
  static void Hold(int control) {
    for (;;) {
      char byte;
      iovec iov{&byte, 1};
      alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))];
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = space;
      msg.msg_controllen = sizeof space;
      if (::recvmsg(control, &msg, 0) <= 0) return;  // the descriptors received stay open until exit
    }
  }
  pid_t pid_ = -1;
  int control_ = -1;
};

int RunTunnelIdle(const Args& a) {
  const int asked = std::stoi(a.Get("--count", "1000"));
  // Two descriptors a tunnel in this process (the tunnel's end of the local
  // socket pair, the TLS connection; the other end goes to the holder): as
  // many as fit under the limit, less a reserve for the process itself.
  const long limit = RaiseDescriptorLimit();
  const int count = static_cast<int>(std::min<long>(asked, (limit - 64) / 2));
  DescriptorHolder holder;
  if (!holder.Start()) {
    std::cerr << "tunnel_bench tunnel-idle: cannot start the descriptor holder\n";
    return 1;
  }
  std::vector<RunningTunnel> tunnels(static_cast<size_t>(count));
  const bool system_roots = !a.Get("--system-roots").empty();
  const std::string ca_pem = system_roots ? "" : ReadFileText(a.Get("--ca"));
  const std::vector<std::string> relays = SplitComma(a.Get("--relay"));
  if (relays.empty()) {
    std::cerr << "tunnel_bench tunnel-idle: --relay is required\n";
    return 2;
  }
  const long before = StatusField("VmRSS");
  for (int i = 0; i < count; i++) {
    const std::string& relay = relays[static_cast<size_t>(i) % relays.size()];
    if (Error err = OpenTunnel(relay, ca_pem, "idle-" + std::to_string(getpid()) + "-" + std::to_string(i), &tunnels[i])) {
      std::cerr << "tunnel_bench: tunnel " << i << ": " << err.Text() << "\n";
      return 1;
    }
    (void)WriteAllFd(tunnels[i].fd, "I", 1);
    if (!holder.Give(tunnels[i].fd)) {
      std::cerr << "tunnel_bench: tunnel " << i << ": handing its local end to the holder failed\n";
      return 1;
    }
    tunnels[i].fd = -1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long after = StatusField("VmRSS");
  std::printf("mode=tunnel-idle count=%d asked=%d fd_limit=%ld rss_before_kib=%ld rss_after_kib=%ld kib_per_tunnel=%.1f "
              "threads=%ld\n",
              count, asked, limit, before, after, static_cast<double>(after - before) / count, StatusField("Threads"));
  std::fflush(stdout);
  for (auto& t : tunnels) t.tunnel->Cancel();
  for (auto& t : tunnels) t.WaitEnded();
  holder.Stop();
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
  RaiseDescriptorLimit();  // thousands of tunnels take several descriptors each
  if (argc < 2) {
    std::cerr << "usage: tunnel_bench tunnel|tcp|tunnel-idle|tcp-idle|tunnel-many|ssh-mode|tls-floor [--key value]...\n";
    return 2;
  }
  Args a;
  for (int i = 2; i + 1 < argc; i += 2) a.kv[argv[i]] = argv[i + 1];
  const std::string mode = argv[1];
  if (mode == "tunnel") return RunTunnel(a);
  if (mode == "tcp") return RunTCP(a);
  if (mode == "tunnel-idle") return RunTunnelIdle(a);
  if (mode == "tcp-idle") return RunTCPIdle(a);
  if (mode == "tunnel-many") return RunTunnelMany(a);
  if (mode == "ssh-mode") return RunSSHMode(a);
  if (mode == "tls-floor") return RunTLSFloor(a);
  std::cerr << "tunnel_bench: unknown mode " << mode << "\n";
  return 2;
}

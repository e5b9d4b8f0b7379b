// Shared pieces of tunnel_bench's modes (see bench_util.h).
#include "bench/tunnel/bench_util.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/config/build_info.h"
#include "internal/logutil/logger.h"
#include "internal/websockets/pipe.h"
#include "tools/devrelay/net.h"
#include "tools/devrelay/targets.h"

namespace ostra::tunnelbench {

using devrelay::testing::WriteAllFd;

// Reports the CPU seconds used by the calling thread alone, joining the seconds and nanoseconds
// into one double.
double ThreadCPU() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Adds user and system time for the whole process. The microsecond parts are summed before
// dividing, so 0.7 s plus 0.6 s of microseconds still gives 1.3 s.
double ProcessCPU() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Returns the number after "name:" in /proc/self/status, or -1 when no line starts with it. For
// example, "VmRSS:  12345 kB" gives 12345, since stol skips the blanks and stops at " kB". The
// colon in the match keeps "Vm" from matching "VmRSS".
long StatusField(const std::string& name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

// Empty pieces are dropped, so "a,,b," gives {"a", "b"} and "" gives an empty list.
std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, ',');) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

long RaiseDescriptorLimit() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // Root may go past the hard limit (10,000 tunnels take about 30,000
  // descriptors); anyone else gets the hard limit.
  rlimit wide{1u << 16, 1u << 16};
  // The 65536 limit is tried only when the hard limit is lower. Raising the hard limit needs
  // privilege, so for anyone else setrlimit fails and the soft limit is raised to the current hard
  // limit instead. Either way, the soft limit actually in force is returned.
  if (lim.rlim_max < wide.rlim_max && ::setrlimit(RLIMIT_NOFILE, &wide) == 0) {
    ::getrlimit(RLIMIT_NOFILE, &lim);
    return static_cast<long>(lim.rlim_cur);
  }
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  ::getrlimit(RLIMIT_NOFILE, &lim);
  return static_cast<long>(lim.rlim_cur);
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes eight bytes, most significant first; 258 gives 00 00 00 00 00 00 01 02.
std::string BigEndian(uint64_t v) {
  std::string s;
  for (int i = 7; i >= 0; i--) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

// Returns an empty string on success, else a reason. "up" sends 'C' and then `bytes` of 'x' in
// chunks of at most 256 KiB. Any other dir asks the source for `bytes` and counts what arrives. A
// true result from WriteAllFd is treated as a failure.
std::string Transfer(int fd, const std::string& dir, uint64_t bytes) {
  std::vector<char> buf(256 * 1024, 'x');
  if (dir == "up") {
    if (WriteAllFd(fd, "C", 1)) return "write failed";
    for (uint64_t left = bytes; left > 0;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
      if (WriteAllFd(fd, buf.data(), n)) return "write failed";
      left -= n;
    }
    ::shutdown(fd, SHUT_WR);
    char answer[8];
    size_t got = 0;
    // The 8-byte big-endian count may arrive in pieces, so reading continues until all of it is
    // in.
    while (got < sizeof answer) {
      ssize_t r = ::read(fd, answer + got, sizeof answer - got);
      if (r <= 0) return "sink answer missing";
      got += static_cast<size_t>(r);
    }
    uint64_t count = 0;
    for (int i = 0; i < 8; i++) count = (count << 8) | static_cast<uint8_t>(answer[i]);
    return count == bytes ? "" : "sink counted " + std::to_string(count);
  }
  // The request is 17 bytes: 'D', the byte count, and a second 8-byte field set to 1.
  std::string req = "D" + BigEndian(bytes) + BigEndian(1);
  if (WriteAllFd(fd, req.data(), req.size())) return "write failed";
  uint64_t got = 0;
  for (;;) {
    ssize_t r = ::read(fd, buf.data(), buf.size());
    // End of stream and a read error both stop the count; only the total decides success.
    if (r <= 0) break;
    got += static_cast<uint64_t>(r);
  }
  ::shutdown(fd, SHUT_WR);
  return got == bytes ? "" : "received " + std::to_string(got);
}

// Only O_NONBLOCK is cleared; the other status flags are kept.
void SetBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK); }

// LoopbackTCPPair connects two blocking ends of a TCP connection on 127.0.0.1.
Error LoopbackTCPPair(int sv[2]) {
  int port = 0;
  auto listener = devrelay::ListenLoopback("127.0.0.1:0", &port);
  if (!listener) return listener.error();
  auto client = devrelay::DialLoopback("127.0.0.1:" + std::to_string(port), std::chrono::seconds(5));
  // Accept runs only after a successful dial, and the listener is closed on every path before any
  // error is returned.
  const int server = client ? ::accept4(*listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  ::close(*listener);
  if (!client) return client.error();
  if (server < 0) {
    ::close(*client);
    return NewError("loopback accept failed");
  }
  // Dialling leaves the socket non-blocking; the benchmark's transfer blocks.
  ::fcntl(*client, F_SETFL, ::fcntl(*client, F_GETFL) & ~O_NONBLOCK);
  sv[0] = server;
  sv[1] = *client;
  return {};
}

Error OpenTunnel(const std::string& relay, const std::string& ca_pem, const std::string& sid, RunningTunnel* out,
                 LocalLeg leg) {
  websockets::TunnelOptions options;
  options.root_cas_pem = ca_pem;
  options.insecure = [] { return false; };
  out->tunnel = websockets::Tunnel::NewTunnel(logutil::DiscardLogger(), options);
  websocket::Header headers = {{"Origin", "https://127.0.0.1"}, {"User-Agent", config::kUserAgent}};
  if (Error err = out->tunnel->Dial("wss://" + relay + "/connect", headers, sid)) return err;
  int sv[2];
  if (leg == LocalLeg::kLoopbackTCP) {
    if (Error err = LoopbackTCPPair(sv)) return err;
  } else if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return NewError("socketpair failed");
  }
  out->fd = sv[1];
  // The callback captures out->ended as it stands at this call, so it must already be set.
  out->tunnel->StartAsync(websockets::NewSocketPipe(sv[0]), [ended = out->ended](Error) { ended->store(true); });
  return {};
}

// Polls every 2 ms, and returns at once when no tunnel was made.
void RunningTunnel::WaitEnded() const {
  while (tunnel && !ended->load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

}  // namespace ostra::tunnelbench

// Shared pieces of tunnel_bench's modes: switches, CPU and memory figures of
// this process, the transfers against the loopback target (upload to the
// sink, download from the source), and a tunnel dialled through the relay
// and run on a thread of its own with a socket pair as its local side.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/websockets/tunnel.h"

namespace ostra::tunnelbench {

inline constexpr uint64_t kMiB = 1u << 20;

// Args holds "--key value" switches.
// SplitComma splits "a,b,c" into its non-empty parts.
std::vector<std::string> SplitComma(const std::string& s);

struct Args {
  std::map<std::string, std::string> kv;
  std::string Get(const std::string& k, const std::string& dflt = "") const {
    auto it = kv.find(k);
    return it == kv.end() ? dflt : it->second;
  }
};

// ThreadCPU is the calling thread's CPU time, ProcessCPU this process's (seconds).
double ThreadCPU();
double ProcessCPU();
// StatusField reads a number field ("VmRSS", "Threads") of /proc/self/status; -1 if missing.
long StatusField(const std::string& name);
// RaiseDescriptorLimit raises the descriptor limit (past the hard one when root may) and returns it.
long RaiseDescriptorLimit();
std::string ReadFileText(const std::string& path);
std::string BigEndian(uint64_t v);

// Transfer runs one upload ("up": 'S', the bytes, end, the sink's answer) or
// download ("down": 'D' request, read to end) over a blocking fd; returns an
// error text or "".
std::string Transfer(int fd, const std::string& dir, uint64_t bytes);

// SetBlocking clears O_NONBLOCK (dialled descriptors are non-blocking; the transfers block).
void SetBlocking(int fd);

// LoopbackTCPPair connects two blocking ends of a TCP connection on 127.0.0.1.
Error LoopbackTCPPair(int sv[2]);

// RunningTunnel is a started tunnel (StartAsync: no thread of the benchmark
// waits for it); fd is this process's end of the tunnel's local socket pair;
// `ended` is set once the tunnel has ended.
struct RunningTunnel {
  std::shared_ptr<websockets::Tunnel> tunnel;
  int fd = -1;
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  // WaitEnded waits until the tunnel has ended (polling; for tear-down).
  void WaitEnded() const;
};

// The tunnel's local side: a Unix socket pair (cheap in descriptors and
// kernel memory, for many tunnels), or a loopback TCP connection, the same
// kind of connection as the baseline's local leg (for throughput).
enum class LocalLeg { kSocketPair, kLoopbackTCP };

// OpenTunnel dials a tunnel to wss://relay/connect with session id `sid`,
// trusting the CA in `ca_pem`, and starts it on a local leg of the kind asked.
Error OpenTunnel(const std::string& relay, const std::string& ca_pem, const std::string& sid, RunningTunnel* out,
                 LocalLeg leg = LocalLeg::kSocketPair);

}  // namespace ostra::tunnelbench

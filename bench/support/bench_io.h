// Shared pieces of the end-to-end benchmarks: stream helpers against the
// loopback target (counting sink 'C', source 'D', echo 'E'), process figures from
// /proc, and SSH mode run with pipes for its standard streams.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tools/devbroker/devbroker.h"
#include "tools/devrelay/targets.h"

namespace ostra::bench {

// SetFailureContext adds what `context` returns to every later failure report.
void SetFailureContext(std::function<std::string()> context);
// Die reports a failed benchmark step (and the context) and exits 1.
[[noreturn]] void Die(const std::string& what);

bool writeAll(int fd, const char* p, size_t n);
bool readFull(int fd, char* p, size_t n);
// readToEnd reads until end of stream and returns the byte count.
uint64_t readToEnd(int fd);
// upload sends 'C' and `bytes` bytes to w, ends it (shutdown or close), and
// waits for the sink's count on r (exits when it is not `bytes`); returns the
// seconds taken.
double upload(int w, int r, uint64_t bytes, bool end_with_shutdown);
// download asks the source for `bytes` bytes on w and reads them all from r.
double download(int w, int r, uint64_t bytes);
// statusField reads a number field ("VmRSS", "Threads") of /proc/<pid>/status.
long statusField(int pid, const std::string& name);
// cpuSeconds is the user plus system time a process has used.
double cpuSeconds(int pid);

// Path is the loopback target behind the development relay (as 100.64.9.7:22)
// and the development broker that names the relay for 100.64.0.0/10, with a
// trust file for both and a stand-in browser that completes logins.
struct Path {
  std::unique_ptr<devrelay::testing::TargetServer> target;
  std::unique_ptr<testing::BackgroundProcess> relay;
  std::string relay_address;
  std::unique_ptr<devbroker::Broker> broker;
  std::string trust_file;  // the relay's and the broker's authorities
  std::string browser;     // the stand-in browser script
};
// StartPath starts all of it in `dir`; the relay's log becomes the failure
// context. extra_allow adds "--allow" values for the relay (more destinations).
// Without relay_log the relay runs quiet: a set-up benchmark then does not
// measure the relay writing a dozen log lines per connection on the same
// cores (a real relay is another machine).
Path StartPath(const std::string& devrelay, const std::string& dir, const std::vector<std::string>& extra_allow = {},
               bool relay_log = true);

// SSHMode runs `ostralink` in SSH mode with pipes for its standard streams.
// SpawnArgs holds a program's arguments and environment (this process's,
// with `env` set on top) as the arrays posix_spawn and execve take.
class SpawnArgs {
 public:
  SpawnArgs(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  SpawnArgs(const SpawnArgs&) = delete;
  SpawnArgs& operator=(const SpawnArgs&) = delete;
  char** Argv() { return argv_.data(); }
  char** Envp() { return envp_.data(); }

 private:
  std::vector<std::string> args_, envs_;
  std::vector<char*> argv_, envp_;  // point into args_ and envs_, null-terminated
};

struct SSHMode {
  SSHMode(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  void finish();
  int pid = -1, in = -1, out = -1;
};

}  // namespace ostra::bench

// Shared pieces of the end-to-end benchmarks.
#include "bench/support/bench_io.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>

// Declared here so that SpawnArgs can copy this process's environment into the child's.
extern char** environ;

namespace ostra::bench {

namespace {
using Steady = std::chrono::steady_clock;
// Set by SetFailureContext and read only by Die; a later call replaces the earlier one, so the
// failure report follows the latest context (the tcpproxy benchmark swaps the relay's log for SSH
// mode's).
std::function<std::string()> context;

// Writes v big-endian, most significant byte in out[0]; for example 0x0102 becomes six zero bytes,
// then 01, then 02.
void be64(char* out, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<char>(v & 0xff);
}
}  // namespace

void SetFailureContext(std::function<std::string()> c) { context = std::move(c); }

void Die(const std::string& what) {
  std::cerr << "bench: " << what << "\n";
  // The context is called only at failure time, so it can read logs as they stand when the step
  // fails.
  if (context) std::cerr << context() << "\n";
  std::exit(1);
}

// True exactly when WriteAllFd's result tests false, while readFull passes ReadExactFd's result
// through unchanged.
bool writeAll(int fd, const char* p, size_t n) { return !devrelay::testing::WriteAllFd(fd, p, n); }

bool readFull(int fd, char* p, size_t n) { return devrelay::testing::ReadExactFd(fd, p, n); }

uint64_t readToEnd(int fd) {
  // With a null buffer and no limit, the data is only counted; a failed read gives 0, which
  // download's size check then reports.
  auto n = devrelay::testing::ReadAllFd(fd, nullptr, UINT64_MAX);
  return n.ok() ? *n : 0;
}

// The leading 'C' selects the counting sink. w and r may be the same descriptor (the proxied
// socket) or separate pipes (SSH mode), and the end_with_shutdown flag must match that. The time
// includes waiting for the sink's answer.
double upload(int w, int r, uint64_t bytes, bool end_with_shutdown) {
  std::vector<char> chunk(256 * 1024, 'x');
  auto t0 = Steady::now();
  if (!writeAll(w, "C", 1)) Die("upload: write failed");
  for (uint64_t left = bytes; left > 0;) {
    // The last chunk is shorter: 300 KiB goes as 256 KiB and then 44 KiB.
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
    if (!writeAll(w, chunk.data(), n)) Die("upload: write failed");
    left -= n;
  }
  // When w and r are one socket, only the write side may end; closing it would also close r before
  // the answer arrives.
  if (end_with_shutdown) {
    ::shutdown(w, SHUT_WR);
  } else {
    ::close(w);
  }
  char answer[8];
  if (!readFull(r, answer, sizeof answer)) Die("upload: no answer from the sink");
  uint64_t count = 0;
  // The sink answers with an 8-byte big-endian count, decoded most significant byte first, in the
  // layout be64 writes.
  for (char c : answer) count = (count << 8) | static_cast<uint8_t>(c);
  if (count != bytes) Die("upload: the sink counted " + std::to_string(count) + " of " + std::to_string(bytes) + " bytes");
  return std::chrono::duration<double>(Steady::now() - t0).count();
}

double download(int w, int r, uint64_t bytes) {
  // 17 bytes: 'D', the 64-bit byte count, then a second 64-bit field fixed at 42.
  char req[17] = {'D'};
  be64(req + 1, bytes);
  be64(req + 9, 42);
  auto t0 = Steady::now();
  if (!writeAll(w, req, sizeof req)) Die("download: write failed");
  // Reads until end of stream, so the timing ends when the source closes, not after a fixed count.
  uint64_t got = readToEnd(r);
  if (got != bytes) Die("download: got " + std::to_string(got) + " of " + std::to_string(bytes) + " bytes");
  return std::chrono::duration<double>(Steady::now() - t0).count();
}

long statusField(int pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // Only the first line that starts with "name:" counts; stol skips the tab and spaces and stops
    // before " kB". A missing file or field gives -1.
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

double cpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces or ')', so the last ')' is searched for; the
  // first token after ") " is field 3.
  size_t paren = s.rfind(')');
  std::istringstream rest(s.substr(paren + 2));
  std::string f;
  long ut = 0, st = 0;
  for (int i = 3; i <= 15; ++i) {
    rest >> f;
    if (i == 14) ut = std::stol(f);
    if (i == 15) st = std::stol(f);
  }
  // Fields 14 and 15 are user and system clock ticks; 250 ticks at 100 per second gives 2.5 s.
  return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The order matters: the target's address goes into the relay's --allow, and the relay's printed
// address goes into the broker's route.
Path StartPath(const std::string& devrelay, const std::string& d, const std::vector<std::string>& extra_allow,
               bool relay_log) {
  Path p;
  auto target = devrelay::testing::TargetServer::Start();
  if (!target.ok()) Die(target.error().Text());
  p.target = std::move(*target);
  std::vector<std::string> args = {devrelay, "--auto-approve", "--ca-out", d + "/relay-ca.pem",
                                   "--allow", "100.64.9.7:22=" + p.target->Address(), "--idle-timeout", "600"};
  for (const std::string& allow : extra_allow) {
    args.push_back("--allow");
    args.push_back(allow);
  }
  if (!relay_log) args.push_back("--quiet");
  p.relay = std::make_unique<testing::BackgroundProcess>(args);
  std::smatch m;
  std::string out = p.relay->WaitForOutput("\n");
  if (!std::regex_search(out, m, std::regex(R"(devrelay listening on (\S+))"))) Die("devrelay did not start");
  p.relay_address = m[1];
  testing::BackgroundProcess* relay = p.relay.get();
  // Reports at most the last 4000 characters of the relay's standard error.
  SetFailureContext([relay] {
    std::string err = relay->Err();
    if (err.empty()) return std::string("devrelay ran without a log (BENCH_KEEP_LOGS=DIR keeps one)");
    return "devrelay's log (end):\n" + err.substr(err.size() > 4000 ? err.size() - 4000 : 0);
  });
  devbroker::Options bo;
  bo.routes = {devbroker::ParseRoute("100.64.0.0/10=" + p.relay_address).value()};
  bo.quiet = true;
  auto broker = devbroker::Broker::Start(bo, nullptr);
  if (!broker.ok()) Die(broker.error().Text());
  p.broker = std::move(*broker);
  p.trust_file = d + "/trust.pem";
  {
    std::ifstream rca(d + "/relay-ca.pem");
    // The trust file holds the relay's authority followed by the broker's.
    std::ofstream(p.trust_file) << rca.rdbuf() << p.broker->CACertPEM();
  }
  p.browser = d + "/browser.sh";
  // The script fetches the URL it is given, following redirects and trusting only the relay's
  // authority.
  std::ofstream(p.browser) << "#!/bin/sh\ncurl -sS -L --cacert '" << d << "/relay-ca.pem' -o /dev/null \"$1\"\n";
  ::chmod(p.browser.c_str(), 0755);
  return p;
}

SpawnArgs::SpawnArgs(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env)
    : args_(argv) {
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // An inherited variable whose name appears in env is dropped, so env's values take its place.
    if (!env.count(kv.substr(0, kv.find('=')))) envs_.push_back(kv);
  }
  for (const auto& [k, v] : env) envs_.push_back(k + "=" + v);
  // Pointers are taken only after args_ and envs_ stop growing; a later push_back could move the
  // strings and leave them dangling.
  for (auto& a : args_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  for (auto& e : envs_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
}

SSHMode::SSHMode(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int to[2], from[2];
  // O_CLOEXEC keeps the pipe ends out of the spawned program; only the copies that dup2 places on
  // 0 and 1 survive exec.
  if (::pipe2(to, O_CLOEXEC) || ::pipe2(from, O_CLOEXEC)) Die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from[1], 1);
  SpawnArgs args(argv, env);
  // argv[0] is used as a path, without any PATH search; standard error is inherited.
  if (posix_spawn(&pid, args.Argv()[0], &fa, nullptr, args.Argv(), args.Envp()) != 0) Die("spawn ostralink");
  posix_spawn_file_actions_destroy(&fa);
  ::close(to[0]);
  ::close(from[1]);
  in = to[1];
  out = from[0];
}

void SSHMode::finish() {
  // An end already closed by the caller must be set to -1 first, as the tcpproxy benchmark does
  // after upload closes `in`.
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  int st;
  ::waitpid(pid, &st, 0);
}

}  // namespace ostra::bench

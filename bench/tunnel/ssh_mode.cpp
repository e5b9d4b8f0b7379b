// tunnel_bench ssh-mode: the real executable in SSH mode, its standard input
// and output being the stream, through the development relay (logins
// approved at once) to the loopback target.
//
//   tunnel_bench ssh-mode --ostralink PATH --relay HOST:PORT --ca FILE
//       --host HOST:PORT --home DIR --mib N --dir up|down [--stdin-file FILE]
//
// With --stdin-file, standard input is that regular file instead of a pipe
// (as in `ostralink ... < in`): the benchmark first writes into it what it
// would send (the sink's command and the bytes going up, or the source's
// request), and reads the answer or the download from the output pipe. The
// clock then starts at the connected line though the program may have begun
// reading the file before (the log is polled): what it had read of the file
// by then (its offset, from /proc) is left out of the rate. The file is synced
// to the disk before the program starts.
//
// DIR is the run's private home (cookies, runtime directory, logs); the first
// run in it logs in through a stand-in browser (curl following the relay's
// redirects), later runs reuse the stored cookies. Timing and CPU start once
// the program has logged "Successfully connected to websocket server", so the
// login and the dial are not counted; cpu_s is the program's own CPU from
// then until it has exited (uploading from a file, scaled to all the bytes
// when some were read before; untimed_bytes says how many). waits and
// preempted are its voluntary and involuntary context switches.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "bench/support/bench_io.h"
#include "bench/tunnel/bench_util.h"
#include "bench/tunnel/tunnel_modes.h"

namespace ostra::tunnelbench {
namespace {

constexpr const char* kConnectedLine = "Successfully connected to websocket server";

// WriteRequestFile writes what the benchmark would send: 'C' and `bytes`
// bytes for the counting sink, or the source's request for `bytes` bytes.
void WriteRequestFile(const std::string& path, const std::string& dir, uint64_t bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (dir == "up") {
    f.put('C');
    const std::string chunk(256 * 1024, 'x');
    for (uint64_t left = bytes; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
      f.write(chunk.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  } else {
    char req[17] = {'D'};
    for (int i = 0; i < 8; ++i) req[1 + i] = static_cast<char>(bytes >> (56 - 8 * i));
    req[16] = 42;  // the seed, as the pipe runs use
    f.write(req, sizeof req);
  }
  if (!f.flush()) bench::Die("cannot write " + path);
  f.close();
  // Written back to the disk now, not during the timed run: a fresh file's
  // dirty pages would otherwise be flushed by the kernel while the program
  // reads them, and that work would fall on the run's CPUs.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fdatasync(fd) != 0) bench::Die("cannot sync " + path);
  ::close(fd);
}

// FileInMode runs ostralink with the regular file `in` as its standard input
// and a pipe as its standard output.
struct FileInMode {
  FileInMode(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& in) {
    int from[2];
    const int in_fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    if (in_fd < 0 || ::pipe2(from, O_CLOEXEC) != 0) bench::Die("open " + in + " or pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    posix_spawn_file_actions_adddup2(&fa, from[1], 1);
    bench::SpawnArgs args(argv, env);
    if (posix_spawn(&pid, args.Argv()[0], &fa, nullptr, args.Argv(), args.Envp()) != 0) bench::Die("spawn ostralink");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in_fd);
    ::close(from[1]);
    out = from[0];
  }
  int pid = -1, out = -1;
};

// FileOffset returns the offset of descriptor `fd` of process `pid`, or 0.
uint64_t FileOffset(int pid, int fd) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("pos:", 0) == 0) return std::stoull(line.substr(4));
  }
  return 0;
}

std::string ReadDirText(const std::string& dir) {
  std::string all;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) all += ReadFileText(e.path().string());
  return all;
}

}  // namespace

int RunSSHMode(const Args& a) {
  const std::string ostralink = a.Get("--ostralink"), relay = a.Get("--relay"), ca = a.Get("--ca");
  const std::string home = a.Get("--home"), host = a.Get("--host"), dir = a.Get("--dir", "up");
  const uint64_t bytes = std::stoull(a.Get("--mib", "256")) * kMiB;
  const std::string stdin_file = a.Get("--stdin-file");
  if (ostralink.empty() || relay.empty() || ca.empty() || home.empty() || host.empty() ||
      (dir != "up" && dir != "down")) {
    std::cerr << "tunnel_bench ssh-mode: --ostralink, --relay, --ca, --host, --home and --dir up|down are required\n";
    return 2;
  }
  const std::string logs = home + "/logs-" + dir + "-" + std::to_string(getpid());
  for (const char* sub : {"/appdata", "/run"}) std::filesystem::create_directories(home + sub);
  std::filesystem::create_directories(logs);
  ::chmod((home + "/run").c_str(), 0700);
  const std::string browser = home + "/browser.sh";
  if (::access(browser.c_str(), X_OK) != 0) {
    std::ofstream(browser) << "#!/bin/sh\nexec curl -sS -L --cacert '" << ca << "' -o /dev/null \"$1\"\n";
    ::chmod(browser.c_str(), 0755);
  }
  bench::SetFailureContext([logs] { return "SSH mode's log:\n" + ReadDirText(logs); });

  const std::map<std::string, std::string> env = {{"HOME", home},
                                                  {"LOCALAPPDATA", home + "/appdata"},
                                                  {"OSTRALINK_RUNTIME_DIR", home + "/run"},
                                                  {"BROWSER", "/bin/false"},
                                                  {"SSL_CERT_FILE", ca}};
  const std::vector<std::string> argv = {ostralink, "-relay", relay, "-host", host, "-browser", browser, "-logDir", logs};
  if (!stdin_file.empty()) WriteRequestFile(stdin_file, dir, bytes);
  int pid = -1, in = -1, out = -1;
  if (stdin_file.empty()) {
    bench::SSHMode m(argv, env);
    pid = m.pid, in = m.in, out = m.out;
  } else {
    FileInMode m(argv, env, stdin_file);
    pid = m.pid, out = m.out;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    if (ReadDirText(logs).find(kConnectedLine) != std::string::npos) break;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) bench::Die("ostralink ended before it connected");
    if (std::chrono::steady_clock::now() > deadline) bench::Die("ostralink did not connect within 60 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // Uploading from the file, the bytes read before the clock starts are
  // neither timed nor counted in the CPU: the rate is taken over the rest,
  // and the CPU scaled up to all of them (the first byte read is the sink's
  // command).
  uint64_t counted = bytes;
  if (!stdin_file.empty() && dir == "up") {
    const uint64_t read = FileOffset(pid, 0);
    counted -= std::min<uint64_t>(bytes - 1, read > 0 ? read - 1 : 0);
  }
  const double cpu0 = bench::cpuSeconds(pid);
  double seconds = 0;
  if (!stdin_file.empty()) {
    // The program reads its request from the file; the clock starts now.
    const auto t0 = std::chrono::steady_clock::now();
    if (dir == "up") {
      char answer[8];
      if (!bench::readFull(out, answer, sizeof answer)) bench::Die("upload: no answer from the sink");
      uint64_t count = 0;
      for (char c : answer) count = (count << 8) | static_cast<uint8_t>(c);
      if (count != bytes) bench::Die("upload: the sink counted " + std::to_string(count) + " bytes");
    } else if (const uint64_t got = bench::readToEnd(out); got != bytes) {
      bench::Die("download: got " + std::to_string(got) + " bytes");
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  } else if (dir == "up") {
    seconds = bench::upload(in, out, bytes, false);  // closes its standard input
    in = -1;
  } else {
    seconds = bench::download(in, out, bytes);
  }
  if (in >= 0) ::close(in);
  ::close(out);
  int status = 0;
  rusage ru{};
  if (::wait4(pid, &status, 0, &ru) != pid) bench::Die("wait for ostralink failed");
  const double cpu = (static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                      static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6 - cpu0) *
                     static_cast<double>(bytes) / static_cast<double>(counted);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    bench::Die("ostralink exited with status " + std::to_string(status));
  }
  if (!stdin_file.empty()) std::filesystem::remove(stdin_file);
  // waits and preempted: the program's voluntary and involuntary context
  // switches over its whole life (login included), to tell a program that
  // sleeps on its loop from one that the machine keeps off the CPU.
  std::printf(
      "mode=ssh-mode dir=%s bytes=%llu untimed_bytes=%llu seconds=%.3f mib_per_s=%.1f cpu_s=%.3f waits=%ld "
      "preempted=%ld\n",
      dir.c_str(), static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(bytes - counted), seconds, static_cast<double>(counted) / kMiB / seconds,
              cpu, ru.ru_nvcsw, ru.ru_nivcsw);
  return 0;
}

}  // namespace ostra::tunnelbench

// tunnel_bench ssh-mode: the real executable in SSH mode, its standard input
// and output being the stream, through the development relay (logins
// approved at once) to the loopback target.
//
//   tunnel_bench ssh-mode --ostralink PATH --relay HOST:PORT --ca FILE
//       --host HOST:PORT --home DIR --mib N --dir up|down
//
// DIR is the run's private home (cookies, runtime directory, logs); the first
// run in it logs in through a stand-in browser (curl following the relay's
// redirects), later runs reuse the stored cookies. Timing and CPU start once
// the program has logged "Successfully connected to websocket server", so the
// login and the dial are not counted; cpu_s is the program's own CPU from
// then until it has exited.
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
  bench::SSHMode ssh({ostralink, "-relay", relay, "-host", host, "-browser", browser, "-logDir", logs}, env);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    if (ReadDirText(logs).find(kConnectedLine) != std::string::npos) break;
    int status = 0;
    if (::waitpid(ssh.pid, &status, WNOHANG) == ssh.pid) bench::Die("ostralink ended before it connected");
    if (std::chrono::steady_clock::now() > deadline) bench::Die("ostralink did not connect within 60 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  const double cpu0 = bench::cpuSeconds(ssh.pid);
  double seconds = 0;
  if (dir == "up") {
    seconds = bench::upload(ssh.in, ssh.out, bytes, false);  // closes its standard input
    ssh.in = -1;
  } else {
    seconds = bench::download(ssh.in, ssh.out, bytes);
  }
  if (ssh.in >= 0) ::close(ssh.in);
  ::close(ssh.out);
  int status = 0;
  rusage ru{};
  if (::wait4(ssh.pid, &status, 0, &ru) != ssh.pid) bench::Die("wait for ostralink failed");
  const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6 - cpu0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    bench::Die("ostralink exited with status " + std::to_string(status));
  }
  std::printf("mode=ssh-mode dir=%s bytes=%llu seconds=%.3f mib_per_s=%.1f cpu_s=%.3f\n", dir.c_str(),
              static_cast<unsigned long long>(bytes), seconds, static_cast<double>(bytes) / kMiB / seconds, cpu);
  return 0;
}

}  // namespace ostra::tunnelbench

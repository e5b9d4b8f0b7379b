// storage_bench: throughput of the relay-token store under contention.
// Each worker process repeats a compare-and-set increment (GetToken, then
// SetTokenSafe) of one shared record for a fixed time. Reports store
// operations per second (each GetToken and each SetTokenSafe is one) for 1
// and for 8 processes, and the ratio of the two.
//
//   storage_bench [seconds-per-run (default 5)] [directory (default: a new temporary one)]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/storage/stores.h"

using namespace ostra;
using namespace ostra::storage;

namespace {

constexpr const char* kKey = "bench.relay.example";

struct Counts {
  long ops = 0;         // GetToken and SetTokenSafe calls
  long increments = 0;  // successful compare-and-set writes
};

// worker runs increments until the deadline and writes its counts to fd.
[[noreturn]] void worker(const std::string& dir, double seconds, int fd) {
  Counts c;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    auto store = GetRelayDataStore(dir, nullptr);
    if (!store) _exit(2);
    auto token = store->GetToken(kKey);
    c.ops++;
    if (!token) _exit(3);
    Error err = store->SetTokenSafe(kKey, *token, std::to_string(std::stol(*token) + 1));
    c.ops++;
    if (!err) c.increments++;
    else if (!Is(err, ErrTransactionFailed)) _exit(4);
  }
  if (write(fd, &c, sizeof c) != ssize_t(sizeof c)) _exit(5);
  _exit(0);
}

// run starts n workers at once and returns their summed counts.
Counts run(const std::string& dir, int n, double seconds) {
  auto store = GetRelayDataStore(dir, nullptr);
  if (!store || store->SetToken(kKey, "0")) {
    fprintf(stderr, "storage_bench: cannot prepare %s\n", dir.c_str());
    exit(1);
  }
  int fds[2];
  if (pipe(fds) != 0) exit(1);
  std::vector<pid_t> pids;
  for (int i = 0; i < n; i++) {
    pid_t pid = fork();
    if (pid < 0) exit(1);
    if (pid == 0) {
      close(fds[0]);
      worker(dir, seconds, fds[1]);
    }
    pids.push_back(pid);
  }
  close(fds[1]);
  Counts total;
  Counts c;
  while (read(fds[0], &c, sizeof c) == ssize_t(sizeof c)) {
    total.ops += c.ops;
    total.increments += c.increments;
  }
  close(fds[0]);
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "storage_bench: worker failed (status %d)\n", status);
      exit(1);
    }
  }
  auto final_token = store->GetToken(kKey);
  if (!final_token || std::stol(*final_token) != total.increments) {
    fprintf(stderr, "storage_bench: lost updates: stored %s, counted %ld\n",
            final_token ? final_token->c_str() : "?", total.increments);
    exit(1);
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 5.0;
  std::string dir;
  bool made_dir = false;
  if (argc > 2) {
    dir = argv[2];
  } else {
    char templ[] = "/tmp/storage-bench-XXXXXX";
    if (mkdtemp(templ) == nullptr) return 1;
    dir = templ;
    made_dir = true;
  }
  double rate[2];
  const int procs[2] = {1, 8};
  for (int i = 0; i < 2; i++) {
    Counts c = run(dir, procs[i], seconds);
    rate[i] = double(c.ops) / seconds;
    printf("processes=%d seconds=%.1f ops=%ld ops_per_s=%.1f increments_per_s=%.1f\n", procs[i], seconds, c.ops,
           rate[i], double(c.increments) / seconds);
  }
  printf("ratio_8_to_1=%.3f\n", rate[0] > 0 ? rate[1] / rate[0] : 0.0);
  if (made_dir) std::filesystem::remove_all(dir);
  return 0;
}

// fork/exec children for the multi-process store tests.
#include "internal/storage/testing/processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace ostra::testing {

// Both pipe ends are close-on-exec; dup2 gives the child a standard output without that flag, so
// only the write end survives exec.
Child Child::Start(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) abort();
  pid_t pid = fork();
  if (pid < 0) abort();
  if (pid == 0) {
    dup2(fds[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] must be a path; if exec fails, the child ends with
    // status 127 through _exit.
    execv(args[0], args.data());
    _exit(127);
  }
  // With the parent's write end closed, a read sees end of file once the child and its copies of
  // that end are gone.
  close(fds[1]);
  return Child(pid, fds[0]);
}

// The moved-from object gets pid -1 and fd -1, so its destructor neither kills nor closes
// anything.
Child::Child(Child&& o) noexcept : pid_(o.pid_), out_(o.out_), buffer_(std::move(o.buffer_)), reaped_(o.reaped_) {
  o.pid_ = -1;
  o.out_ = -1;
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

// Complete lines already buffered are returned before reading more; each read takes at most 256
// bytes.
std::optional<std::string> Child::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // On a poll timeout or error the loop recomputes the time left and ends once it reaches zero.
    if (poll(&p, 1, int(left.count())) <= 0) continue;
    char buf[256];
    ssize_t n = read(out_, buf, sizeof buf);
    // End of file or a read error gives nothing before the deadline; a final line without a
    // newline stays buffered.
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, size_t(n));
  }
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // Polls with WNOHANG every 5 ms so the wait is bounded by the timeout.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return status;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Child::Kill(int sig) {
  // Once reaped, the pid may belong to another process, so no signal is sent.
  if (!reaped_) kill(pid_, sig);
}

}  // namespace ostra::testing

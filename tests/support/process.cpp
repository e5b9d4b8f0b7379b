// fork/exec with pipes for the three standard streams and a poll loop.
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>


#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace ostra::testing {
namespace {

// ExecStrings holds argv and the environment (inherited, less unset_env,
// plus env) as the C arrays execve takes.
struct ExecStrings {
  // Any inherited variable whose key is in env or unset_env is dropped, and env's pairs are
  // appended after, so env replaces rather than duplicates. All pointers are taken only once both
  // string vectors are complete, because a later push_back could move their storage.
  ExecStrings(const std::vector<std::string>& argv, const ProcessOptions& options) : argv_copy(argv) {
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      std::string key = kv.substr(0, kv.find('='));
      bool drop = options.env.count(key) > 0;
      for (const auto& u : options.unset_env) drop = drop || u == key;
      if (!drop) env_strings.push_back(kv);
    }
    for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : argv_copy) args.push_back(s.data());
    args.push_back(nullptr);
  }
  // args and envp point into these strings, so an ExecStrings must outlive the execve that uses
  // it.
  std::vector<std::string> argv_copy, env_strings;
  std::vector<char*> args, envp;
};

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  int in[2], out[2], err[2];
  // On a pipe failure the result keeps status -1 and timed_out false, and no child is started.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return result;
  ExecStrings exec(argv, options);
  auto& args = exec.args;
  auto& envp = exec.envp;

  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // 126 and 127 tell a failed chdir and a failed execve apart in the exit status, since the
    // child cannot report errors any other way.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Standard input is fed from the same poll loop that drains the output, so
  // a child that echoes what it reads can never deadlock against us.
  std::string_view input = options.stdin_data ? std::string_view(*options.stdin_data) : std::string_view();
  int in_fd = in[1];
  ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  ::signal(SIGPIPE, SIG_IGN);
  // With no input, the child's stdin is closed at once, so a reader sees end of file instead of
  // waiting.
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeout_ms);
  // The stdin slot is refreshed before each poll; once it is -1 poll ignores it. The loop ends
  // when stdout and stderr are both at end of file, whatever the state of stdin.
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // On timeout the child gets SIGKILL and is still reaped below, so its status is typically
    // 128+9 = 137.
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    fds[2].fd = in_fd;
    // A failed poll, such as one interrupted by a signal, just retries with the time that is left.
    if (::poll(fds, 3, static_cast<int>(left.count())) < 0) continue;
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(in_fd, input.data(), std::min<size_t>(input.size(), 65536));
      if (n > 0) input.remove_prefix(static_cast<size_t>(n));
      // EAGAIN means the pipe is full for now; any other error, such as EPIPE once the child has
      // closed stdin (SIGPIPE is ignored), discards the rest of the input.
      if (n < 0 && errno != EAGAIN) input = {};
      if (input.empty()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // Zero is end of file and negative an error; both retire that stream.
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd >= 0) ::close(fds[i].fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by signal 15 gives 143; one that exited with code 3 gives 3.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/ostra-test-XXXXXX";
  path_ = ::mkdtemp(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Errors are ignored so that destruction never throws.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace ostra::testing

namespace ostra::testing {

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int out[2];
  // If the pipe cannot be made, no child exists: pid_ stays -1 and Stop returns -1.
  if (::pipe2(out, O_CLOEXEC)) return;
  // Standard error goes to a file: a chatty process must never block on a full pipe.
  char err_path[] = "/tmp/ostra-bg-err-XXXXXX";
  int err_file = ::mkstemp(err_path);
  // mkstemp has replaced the X's in err_path, so this is the real file name that Err reads and the
  // destructor unlinks.
  err_path_ = err_path;
  ExecStrings exec(argv, options);
  auto& args = exec.args;
  auto& envp = exec.envp;
  pid_ = ::fork();
  if (pid_ == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(err_file, 2);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err_file);
  out_fd_ = out[0];
}

std::string BackgroundProcess::WaitForOutput(const std::string& text, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[4096];
  // out_ keeps everything read so far, so text that arrived during an earlier call is found at
  // once.
  while (out_.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_fd_ < 0) return "";
    pollfd p{out_fd_, POLLIN, 0};
    // A poll timeout returns 0, and the loop then ends at the deadline check.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    // End of file or a read error before text appears returns "".
    if (n <= 0) return "";
    out_.append(buf, static_cast<size_t>(n));
  }
  return out_;
}

int BackgroundProcess::Stop() {
  // Once the process has been reaped, pid_ is -1 and further calls return the cached status.
  if (pid_ <= 0) return status_;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // About 2 seconds of grace (100 polls, 20 ms apart) for SIGTERM before SIGKILL.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

BackgroundProcess::~BackgroundProcess() {
  Stop();
  if (out_fd_ >= 0) ::close(out_fd_);
  if (!err_path_.empty()) ::unlink(err_path_.c_str());
}

std::string BackgroundProcess::Err() const {
  // The file is read afresh on each call, so it shows whatever has been written so far.
  std::ifstream in(err_path_);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int threadsOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The line reads like "Threads:\t5"; substr(8) leaves "\t5", and stoi skips the tab and
    // returns 5.
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  // Reached when the status file cannot be opened, for example because the process is gone.
  return -1;
}

int descriptorsOf(int pid) {
  std::error_code ec;
  int n = 0;
  // Each entry of /proc/<pid>/fd is one open descriptor; an open or iteration error stops the
  // count, so a process that is gone gives 0.
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace ostra::testing

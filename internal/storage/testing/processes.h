// Test support: child processes started with fork/exec, with bounded waits
// for their output and their end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ostra::testing {

class Child {
 public:
  // Start runs argv with standard output on a pipe.
  static Child Start(const std::vector<std::string>& argv);
  Child(Child&& other) noexcept;
  ~Child();  // kills and reaps a child that is still running

  // ReadLine returns the next output line, or nothing after `timeout`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Wait reaps the child within `timeout`; returns its wait status, or
  // nothing when it did not end in time.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Kill sends a signal.
  void Kill(int sig);
  pid_t pid() const { return pid_; }

 private:
  Child(pid_t pid, int out) : pid_(pid), out_(out) {}
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
  bool reaped_ = false;
};

}  // namespace ostra::testing

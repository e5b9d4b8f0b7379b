// Test support: run a program with arguments and environment, capture its
// standard output and error and its exit status, with a time limit.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostra::testing {

struct ProcessResult {
  int status = -1;  // exit status, or 128+signal
  std::string out;
  std::string err;
  bool timed_out = false;
};

struct ProcessOptions {
  std::string cwd;                            // empty: inherit
  std::map<std::string, std::string> env;     // added to (or replacing in) the inherited environment
  std::vector<std::string> unset_env;         // removed from the environment
  std::optional<std::string> stdin_data;      // written to standard input, then closed
  int timeout_ms = 30000;
};

// RunProcess runs argv[0] (a path) with argv and waits for it.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// TempDir makes a fresh directory and removes it with everything inside on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace ostra::testing

namespace ostra::testing {

// BackgroundProcess starts a program that keeps running; its standard output
// is collected and can be waited on line by line. Killed (SIGTERM, then
// SIGKILL) and reaped on destruction.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // WaitForOutput waits until standard output contains `text`; returns all output so far, or "" on timeout.
  std::string WaitForOutput(const std::string& text, int timeout_ms = 20000);
  // Stop ends the process and returns its exit status.
  int Stop();
  int pid() const { return pid_; }
  // Err returns what the process has written to standard error so far.
  std::string Err() const;

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  std::string err_path_;
  std::string out_;
  int status_ = -1;
};

// threadsOf and descriptorsOf count a process's threads and open
// descriptors (-1 / 0 when it is gone).
int threadsOf(int pid);
int descriptorsOf(int pid);

}  // namespace ostra::testing

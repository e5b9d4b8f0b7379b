// Starting the ARC command: PATH look-up, environment, wait and exit texts.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/base/format.h"
#include "internal/base/fsutil.h"
#include "internal/base/oserror.h"
#include "internal/base/spawnattr_linux.h"
#include "internal/runmodes/modes_internal.h"

extern char** environ;

namespace ostra::runmodes {
namespace {

bool IsExecutable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111);
}

// LookPath finds a command without "/" in the absolute directories of
// $PATH. An empty or relative entry names the current directory (or one
// below it), which may hold anything; a command found only there is
// refused rather than run.
Result<std::string> LookPath(const std::string& file) {
  if (file.find('/') != std::string::npos) return file;
  const char* path_env = std::getenv("PATH");
  std::string path = path_env ? path_env : "";
  bool relative_match = false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? path.size() + 1 : end + 1;
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + file;
    if (!IsExecutable(candidate)) continue;
    if (dir[0] == '/') return candidate;
    relative_match = true;
  }
  if (relative_match) return Errorf("exec: %q: cannot run executable found relative to current directory", file);
  return Errorf("exec: %q: executable file not found in $PATH", file);
}

}  // namespace

void WriteStderr(const std::string& text) { WriteAll(2, text); }

Error RunWithExtraEnv(const std::vector<std::string>& argv, const std::string& name, const std::string& value) {
  if (argv.empty()) return NewError("exec: no command");
  auto path = LookPath(argv[0]);
  if (!path.ok()) return path.error();
  std::vector<std::string> env;
  const std::string prefix = name + "=";
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with(prefix)) env.emplace_back(*e);
  }
  env.push_back(prefix + value);
  std::vector<char*> envp, args;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);
  // The command starts the way a shell would start it: every signal with
  // its default action and none blocked.
  DefaultSignalsSpawnAttr attr;
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path->c_str(), nullptr, attr.get(), args.data(), envp.data());
  if (rc != 0) return Errorf("fork/exec %s: %v", *path, MakeError<SyscallError>(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Errorf("wait: %v", MakeError<SyscallError>(errno));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Errorf("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    std::string name = strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return Errorf("signal: %s", name);
  }
  return Errorf("unexpected wait status %d", status);
}

}  // namespace ostra::runmodes

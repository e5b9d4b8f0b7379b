// Starting a browser on Linux: posix_spawnp with an argument vector (no
// shell), /dev/null for the standard streams (our standard output may be an
// SSH tunnel), no inherited descriptors beyond them, default signal
// handling; and a detached task that reaps the process and logs its end.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/base/format.h"
#include "internal/base/oserror.h"
#include "internal/base/spawnattr_linux.h"
#include "internal/base/task.h"
#include "internal/browser/browser.h"

extern char** environ;

namespace ostra::browser {
namespace {

// ArgsText prints an argument list as "[a b c]".
std::string ArgsText(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += " ";
    out += args[i];
  }
  return out + "]";
}

// ExitText describes a wait status the way command errors read: "exit
// status 1", "signal: killed".
std::string ExitText(int status) {
  if (WIFEXITED(status)) return Sprintf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return Sprintf("wait status %d", status);
}

// waitAndLog waits for the browser process to end and logs how it ended.
void waitAndLog(pid_t pid, std::vector<std::string> args, logutil::LoggerPtr logger) {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    logger->Printf("Command %v exited with error %v", ArgsText(args), ErrnoText(errno));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    logger->Printf("Command %v exited successfully.", ArgsText(args));
  } else {
    logger->Printf("Command %v exited with error %v", ArgsText(args), ExitText(status));
  }
}

}  // namespace

std::vector<std::string> defaultCommand() {
  const char* env = std::getenv("BROWSER");
  if (env && *env) return {env};
  return {"xdg-open"};
}

Error launchWith(const std::vector<std::string>& command, const std::string& url, const logutil::LoggerPtr& logger) {
  std::vector<std::string> args = command;
  args.push_back(url);
  logger->Printf("Starting browser with %v", ArgsText(args));
  if (args.size() < 2 || args[0].empty()) return NewError("exec: no command");

  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  DefaultSignalsSpawnAttr attr;

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0].c_str(), &actions, attr.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return NewError(Sprintf("exec: %q: %s", args[0], ErrnoText(rc)));

  if (Error err = Go([pid, args, logger] { waitAndLog(pid, args, logger); })) {
    // The browser runs; only its exit goes unreported, and the child is
    // reaped here so that it does not linger as a zombie.
    logger->Printf("not waiting for %s: %v", args[0], err);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) < 0 && errno == EINTR) {
    }
  }
  return {};
}

}  // namespace ostra::browser

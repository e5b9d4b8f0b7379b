// Opening a URL in the user's browser: the system's default browser or a
// program the user named (the -browser switch). The URL is always passed as
// one argument of a program started directly, never through a shell, so no
// character of it can be read as a command.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/logutil/logger.h"

namespace ostra::browser {

class Browser {
 public:
  virtual ~Browser() = default;
  // Open starts the browser on `url` without waiting for it. A browser that
  // cannot be started is an error; one that starts and fails later is only
  // logged.
  virtual Error Open(const std::string& url, const logutil::LoggerPtr& logger) const = 0;
};

// Default opens URLs with the system's default browser: the program named by
// $BROWSER when that is set and not empty, else "xdg-open".
class Default : public Browser {
 public:
  Error Open(const std::string& url, const logutil::LoggerPtr& logger) const override;
};

// Custom runs Cmd (a program and its leading arguments) with the URL added as
// the last argument, unchanged.
class Custom : public Browser {
 public:
  explicit Custom(std::vector<std::string> cmd) : Cmd(std::move(cmd)) {}
  Error Open(const std::string& url, const logutil::LoggerPtr& logger) const override;

  std::vector<std::string> Cmd;
};

// launchWith starts command[0] with the rest of `command` and then `url` as
// its arguments (found through $PATH when it has no "/"), its standard
// streams on /dev/null and no other descriptors inherited, and leaves a task
// (waitAndLog) to log how it ended.
Error launchWith(const std::vector<std::string>& command, const std::string& url, const logutil::LoggerPtr& logger);

// defaultCommand returns the program Default runs (platform-specific).
std::vector<std::string> defaultCommand();

}  // namespace ostra::browser

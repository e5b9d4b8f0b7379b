// Run-mode types whose bodies live in their own files, and helpers they share.
#pragma once

#include <string>
#include <vector>

#include "internal/runmodes/runmodes.h"

namespace ostra::runmodes {

class RunModeSSH final : public RunMode {
 public:
  std::string Name() const override { return "SSH"; }
  Error SetupAndRun(const logutil::LoggerPtr& logger) override;
};

class RunModeARC final : public RunMode {
 public:
  std::string Name() const override { return "ARC"; }
  Error SetupAndRun(const logutil::LoggerPtr& logger) override;
};

// RaiseDescriptorLimit lifts the soft limit on open descriptors to the hard
// one (logged when it changes): the long-running modes hold descriptors for
// every connection of every local user, and must still be able to open
// their own sockets when those are many.
void RaiseDescriptorLimit(const logutil::LoggerPtr& logger);

// WriteStderr writes text to standard error.
void WriteStderr(const std::string& text);

// RunWithExtraEnv runs argv[0] (searched in $PATH when it has no "/") with
// this process's environment plus name=value (replacing an inherited value),
// sharing the standard streams, and waits for it. The command starts with
// default signal actions and an empty signal mask. A command found only
// through an empty or relative $PATH entry is refused. Errors: not found /
// cannot start, "exit status N", "signal: <name>".
Error RunWithExtraEnv(const std::vector<std::string>& argv, const std::string& name, const std::string& value);

}  // namespace ostra::runmodes

// Run-mode selection and dispatch: the switches become exactly one run mode
// (or NoRunModesMatchError), the main log is opened for it, and it runs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/runmode_codes.h"
#include "internal/config/values.h"
#include "internal/logutil/logger.h"

namespace ostra::runmodes {

// RunMode is one of the program's ten ways of running.
class RunMode {
 public:
  virtual ~RunMode() = default;
  // Name returns the display name ("SSH", "TCP proxy", ...).
  virtual std::string Name() const = 0;
  // SetupAndRun runs the mode with the main logger.
  virtual Error SetupAndRun(const logutil::LoggerPtr& logger) = 0;
};

// NoRunModesMatchError says the switches select no run mode.
class NoRunModesMatchError final : public ErrorImpl {
 public:
  std::string Text() const override { return "No run modes match the config"; }
};

// getSelectedRunMode computes the run-mode code from the switches (0: none).
config::SelectedRunMode getSelectedRunMode(const config::Values& values);

// ModeFor returns the run mode of a code, or nullptr for any other value.
std::unique_ptr<RunMode> ModeFor(config::SelectedRunMode code);

// DocumentedRunModes lists SSH, TCP proxy, ARC, TUN, WSVCI, WSVCU in usage order.
std::vector<std::unique_ptr<RunMode>> DocumentedRunModes();


// Run selects, logs and runs the mode for the process's switches.
Error Run();

}  // namespace ostra::runmodes

// The program's entry: parse the switches, print the version, run the
// selected mode, or make the one temporary-insecure call; exit statuses.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "cmd/ostralink/cmdflags.h"
#include "internal/base/format.h"
#include "internal/base/fsutil.h"
#include "internal/config/build_info.h"
#include "internal/config/values.h"
#include "internal/logutil/logger.h"
#include "internal/runmodes/registration.h"
#include "internal/runmodes/runmodes.h"

namespace {

int Main(int argc, char** argv) {
  using namespace ostra;
  // A peer that goes away shows up as a write error, never as a signal that ends the process.
  ::signal(SIGPIPE, SIG_IGN);
  cmd::setupCmdFlags(std::vector<std::string>(argv + (argc > 0 ? 1 : argc), argv + argc));
  const config::Values& flags = config::Flags();
  if (flags.version) {
    WriteAll(1, Sprintf("\nostralink version %s [%s]\n", config::kVersion, config::kBuildID));
    return 0;
  }
  if (flags.temp_insecure_seconds <= 0) {
    Error err = runmodes::Run();
    if (!err) return 0;
    WriteAll(2, Sprintf("%v\n", err));
    if (As<runmodes::NoRunModesMatchError>(err)) cmd::PrintHelpText();
    return 1;
  }
  // A single call to the TUN service, which passes it to this user's TCP proxy.
  logutil::StdLogger()->SetOutput(logutil::DiscardWriter());
  runmodes::RunTempAllowInsecure(flags.temp_insecure_seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int status = Main(argc, argv);
  std::fflush(nullptr);
  return status;
}

// The stop run mode (-stoptcp): tells every waiting TCP proxy to end through
// the machine-wide stop event.
#include <unistd.h>

#include <string_view>

#include "internal/base/format.h"
#include "internal/runmodes/runmodes.h"
#include "internal/shutdown/stopevent.h"

namespace ostra::runmodes {
namespace {

class RunModeStopTCP final : public RunMode {
 public:
  std::string Name() const override { return "StopTCP"; }
  Error SetupAndRun(const logutil::LoggerPtr&) override {
    logutil::StdLogger()->SetOutput(logutil::DiscardWriter());
    constexpr std::string_view kBanner = "Shutting down Ostralink TCP Proxy\n";
    (void)!::write(STDOUT_FILENO, kBanner.data(), kBanner.size());
    if (Error err = shutdown::StopTCP()) return Errorf("failed to shutdown oltcp: %w", err);
    return {};
  }
};

}  // namespace

std::unique_ptr<RunMode> NewRunModeStopTCP() { return std::make_unique<RunModeStopTCP>(); }

}  // namespace ostra::runmodes

// Portable parts of the stop event: where it lives and the TCP proxy's entry point.
#include "internal/config/paths.h"
#include "internal/shutdown/stopevent.h"

namespace ostra::shutdown {

std::string EventPath(const StopEventOptions& options) {
  return options.path.empty() ? config::RuntimeDir() + "/" + kEventFileName : options.path;
}

Result<std::unique_ptr<StopWaiter>> ListenForStopOLTCP(StopWaiter::Callback on_event) {
  return StartWaiter(StopEventOptions{}, logutil::StdLogger(), std::move(on_event));
}

}  // namespace ostra::shutdown

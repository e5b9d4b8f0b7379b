// The descriptor limit of the long-running modes.
#include <sys/resource.h>

#include <cstdint>

#include "internal/runmodes/modes_internal.h"

namespace ostra::runmodes {

void RaiseDescriptorLimit(const logutil::LoggerPtr& logger) {
  rlimit limit{};
  // Nothing changes when the limit cannot be read or the soft limit already equals the hard one. A
  // failed setrlimit is silent and keeps the old limit.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  rlim_t was = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // Logged only when setrlimit succeeds, so the log line always reflects a change that took
    // effect.
    logger->Printf("raised the open-descriptor limit from %d to %d", static_cast<int64_t>(was),
                   static_cast<int64_t>(limit.rlim_max));
  }
}

}  // namespace ostra::runmodes

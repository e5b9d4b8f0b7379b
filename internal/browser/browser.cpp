// The portable part of the browser launchers.
#include "internal/browser/browser.h"

namespace ostra::browser {

Error Default::Open(const std::string& url, const logutil::LoggerPtr& logger) const {
  return launchWith(defaultCommand(), url, logger);
}

Error Custom::Open(const std::string& url, const logutil::LoggerPtr& logger) const {
  return launchWith(Cmd, url, logger);
}

}  // namespace ostra::browser

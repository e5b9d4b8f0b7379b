// Machine-wide endpoints on Windows: the local RPC endpoints are named pipes
// under "\\.\pipe\com.ostra.link". OSTRALINK_RUNTIME_DIR replaces that
// prefix, so that tests and parallel runs each get pipe names of their own.
#include <cstdlib>

#include "internal/config/paths.h"

namespace ostra::config {

std::string RuntimeDir() {
  const char* dir = std::getenv("OSTRALINK_RUNTIME_DIR");
  return dir && *dir ? dir : R"(\\.\pipe\com.ostra.link)";
}

std::string AdhocEndpointPath() { return RuntimeDir() + R"(\adhoc)"; }
std::string TunEndpointPath() { return RuntimeDir() + R"(\tun)"; }

}  // namespace ostra::config

// Runtime directory lookup on Linux (overridable for tests and unprivileged
// runs): the local RPC endpoints are Unix sockets in it.
#include "internal/config/paths.h"

#include <cstdlib>

namespace ostra::config {

std::string RuntimeDir() {
  const char* dir = std::getenv("OSTRALINK_RUNTIME_DIR");
  return dir && *dir ? dir : "/run/ostralink";
}

std::string AdhocEndpointPath() { return RuntimeDir() + "/adhoc.sock"; }
std::string TunEndpointPath() { return RuntimeDir() + "/tun.sock"; }

}  // namespace ostra::config

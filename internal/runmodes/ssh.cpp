// SSH mode: a relay session to -host whose tunnel carries standard input and
// output, so that an SSH client can use the program as its proxy command.
#include <unistd.h>

#include "internal/base/format.h"
#include "internal/runmodes/modes_internal.h"
#include "internal/websockets/pipe.h"
#include "internal/websockets/proxy.h"

namespace ostra::runmodes {

Error RunModeSSH::SetupAndRun(const logutil::LoggerPtr& logger) {
  const config::Values& flags = config::Flags();
  if (flags.keepalive < 0) return Errorf("invalid -keepalive value %d: must be 0 or more seconds", flags.keepalive);
  auto proxy = websockets::Proxy::NewProxy(flags.relay, flags.browser, "127.0.0.1", logger);
  if (!proxy.ok()) {
    WriteStderr(Sprintf("Error: %s\n", proxy.error()));
    return Errorf("Error creating proxy: %s\n", proxy.error());
  }
  logger->Printf("Starting up the client.");
  (*proxy)->SetPingInterval(std::chrono::seconds(flags.keepalive));
  if (Error err = (*proxy)->Dial(flags.host, websockets::kConnTypeSSH)) {
    if (As<websockets::ForbiddenEndpointError>(err)) {
      WriteStderr(Sprintf("%s\n[ostralink] Authentication succeeded, but authorization failed.\n", err));
    }
    return Errorf("Error connecting to websocket relay: %s\n", err);
  }
  Error ended = (*proxy)->Tunnel(websockets::NewStdioPipe());
  logger->Printf("Tunnel ended: %v", ended);
  return {};
}

}  // namespace ostra::runmodes

// The owner of the other end of a loopback TCP connection, taken from the
// kernel's socket table, so the configuration server can refuse requests
// sent by other local users' processes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace ostra::configlistener {

// LoopbackPeerUID returns the uid owning the TCP socket whose local address
// is peer_addr:peer_port and whose remote address is local_addr:local_port,
// that is, the client end of a connection this process accepted. Addresses
// are dotted IPv4 texts. Fails when no such socket exists.
Result<uid_t> LoopbackPeerUID(const std::string& peer_addr, uint16_t peer_port, const std::string& local_addr,
                              uint16_t local_port);

}  // namespace ostra::configlistener

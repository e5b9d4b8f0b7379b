// Machine-wide paths: the runtime directory holding the local RPC endpoints
// (Unix sockets on Linux, the named-pipe prefix on Windows).
#pragma once

#include <string>

namespace ostra::config {

// RuntimeDir is $OSTRALINK_RUNTIME_DIR when set, else "/run/ostralink".
std::string RuntimeDir();
// AdhocEndpointPath is the socket that short-lived invocations dial.
std::string AdhocEndpointPath();
// TunEndpointPath is the socket that each TCP proxy dials.
std::string TunEndpointPath();

}  // namespace ostra::config

// The one-call path of -tempInsecureSeconds, which runs instead of any run
// mode: the caller's own TCP proxy, reached through the TUN service's ad hoc
// endpoint, skips certificate checks of relays for that many seconds.
#pragma once

#include <cstdint>

namespace ostra::runmodes {

// RunTempAllowInsecure calls "TCPProxy.TempAllowInsecure" with "Seconds". A
// dial failure writes "unable to connect to adhoc RPC endpoint: <error>\n",
// a refused call "Error from TCPProxy: <error>\n" to standard error; the
// process's exit status is 0 either way.
void RunTempAllowInsecure(int64_t seconds);

}  // namespace ostra::runmodes

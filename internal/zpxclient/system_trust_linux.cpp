// System roots on Linux: libcurl's own CA file and directory (the system's
// bundle) are the default, so nothing is set.
#include "internal/zpxclient/system_trust.h"

namespace ostra::zpxclient {

void UseSystemRoots(CURL*) {}

}  // namespace ostra::zpxclient

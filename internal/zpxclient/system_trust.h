// The system's trusted roots for the agent's HTTPS requests, when no
// authority of their own is configured.
#pragma once

#include <curl/curl.h>

namespace ostra::zpxclient {

// UseSystemRoots makes a request trust the operating system's roots.
void UseSystemRoots(CURL* curl);

}  // namespace ostra::zpxclient

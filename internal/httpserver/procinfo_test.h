// What the server tests read about their own process, the same calls on both
// systems: the number of its threads, and a raised limit of open sockets.
#pragma once

#include <cstddef>

namespace ostra::httpserver::testing {

// ThreadCount counts this process's threads (0 when they cannot be counted).
size_t ThreadCount();
// RaiseSocketLimit lets the process hold a few thousand sockets.
void RaiseSocketLimit();

}  // namespace ostra::httpserver::testing

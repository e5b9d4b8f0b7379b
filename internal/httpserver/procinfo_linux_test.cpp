// Linux behind procinfo_test.h: threads from /proc/self/task, the socket
// limit is RLIMIT_NOFILE.
#include <dirent.h>
#include <sys/resource.h>

#include "internal/httpserver/procinfo_test.h"

namespace ostra::httpserver::testing {

size_t ThreadCount() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

void RaiseSocketLimit() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace ostra::httpserver::testing

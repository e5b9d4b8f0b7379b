// Closing a test's socket on Linux.
#include <unistd.h>

#include "brokerapiclient/testing/socket.h"

namespace ostra::testing {

void CloseSocket(int fd) { ::close(fd); }

}  // namespace ostra::testing

// Closing a test's socket on Windows: the int holds a Winsock SOCKET.
#include <winsock2.h>

#include "brokerapiclient/testing/socket.h"

namespace ostra::testing {

void CloseSocket(int fd) { ::closesocket(SOCKET(fd)); }

}  // namespace ostra::testing

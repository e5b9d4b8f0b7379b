// Reads the test-only extra trust anchors of the broker API client.
#include "brokerapiclient/test_only_roots.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "brokerapiclient/https_transport.h"
#include "internal/base/oserror.h"

namespace ostra::brokerapiclient {

Result<std::string> TestOnlyExtraRootsPEM() {
  const char* path = std::getenv(kTestOnlyBrokerCAFileEnv);
  if (path == nullptr || *path == '\0') return std::string();
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathErr("open", path, errno);
  std::string pem;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return PathErr("read", path, err);
    }
    if (n == 0) break;
    pem.append(buf, size_t(n));
  }
  close(fd);
  if (CountPEMCertificates(pem) == 0) return NewError("Couldn't append certs from pem file");
  return pem;
}

}  // namespace ostra::brokerapiclient

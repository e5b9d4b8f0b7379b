// Reads the test-only extra trust anchors of the broker API client.
#include "brokerapiclient/test_only_roots.h"

#include <cstdlib>

#include "brokerapiclient/https_transport.h"
#include "internal/base/fsutil.h"

namespace ostra::brokerapiclient {

Result<std::string> TestOnlyExtraRootsPEM() {
  const char* path = std::getenv(kTestOnlyBrokerCAFileEnv);
  if (path == nullptr || *path == '\0') return std::string();
  auto read = ReadFile(path);
  if (!read) return read.error();
  std::string pem = std::move(*read);
  if (CountPEMCertificates(pem) == 0) return NewError("Couldn't append certs from pem file");
  return pem;
}

}  // namespace ostra::brokerapiclient

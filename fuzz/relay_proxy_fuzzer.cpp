// Fuzzes Proxy::NewProxy's checks and normalisation of the relay address (the
// input): a relay is accepted only as https, and port 443 is dropped from it.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "internal/logutil/logger.h"
#include "internal/websockets/proxy.h"

using namespace ostra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string relay(reinterpret_cast<const char*>(data), size);
  auto p = websockets::Proxy::NewProxy(relay, "", "https://origin.test", logutil::DiscardLogger());
  if (!p.ok()) {
    fuzz::Check(As<websockets::InvalidURLError>(p.error()) != nullptr, "NewProxy failed without InvalidURLError");
    return 0;
  }
  const websockets::URL u = p.value()->Relay();
  fuzz::Check(u.scheme == "https", "a relay that is not https was accepted");
  fuzz::Check(u.Port() != "443", "port 443 was kept in the relay");
  return 0;
}

// Reads the test-only time limit of the broker API client.
#include "brokerapiclient/test_only_limits.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/format.h"

namespace ostra::brokerapiclient {

Result<HTTPSLimits> TestOnlyLimits() {
  HTTPSLimits limits;
  const char* value = std::getenv(kTestOnlyBrokerRequestTimeoutEnv);
  // An empty value counts as unset, so the production limits stay.
  if (value == nullptr || *value == '\0') return limits;
  const std::string_view text(value);
  int64_t ms = 0;
  // from_chars accepts no leading '+' or spaces, and the end check below rejects any trailing text
  // such as "50ms".
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec != std::errc() || end != text.data() + text.size() || ms < 1 || ms > kBrokerRequestTimeout.count()) {
    return Errorf("invalid %s %q: want milliseconds from 1 to %d", kTestOnlyBrokerRequestTimeoutEnv, text,
                  int64_t(kBrokerRequestTimeout.count()));
  }
  limits.request = std::chrono::milliseconds(ms);
  // The connect limit is cut down to the request limit. For example, "250" gives request = connect
  // = 250 ms, so connecting cannot outlast the request.
  limits.connect = std::min(limits.connect, limits.request);
  return limits;
}

}  // namespace ostra::brokerapiclient

// Reporting relay-access failures to the local device-health agent (ZPX),
// which listens for HTTPS on one port of 127.0.0.1 from 53100 to 53105. The
// reporter finds the agent by probing that range and posts a numeric code.
// Reporting is best effort: callers ignore the result.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/error.h"
#include "internal/logutil/logger.h"

namespace ostra::zpxclient {

// ErrorCode is the number reported to the agent.
using ErrorCode = long long;

inline constexpr ErrorCode ForbiddenEndpointCode = 100;         // the relay refused the destination (403)
inline constexpr ErrorCode RelayLookupErrorCode = 200;          // looking up the relay failed
inline constexpr ErrorCode CertificateErrorCode = 300;          // a certificate on the way to relay or broker
inline constexpr ErrorCode EndpointCertificateErrorCode = 400;  // the relay rejected the destination's certificate (525)

// Origin returns the "Origin" header value the agent checks (a build setting).
const char* Origin();

// SendErrorCode reports `code` through the current sender (by default the
// process-wide reporter on the agent's port range). The logger of the first
// report is the reporter's logger for the life of the process; none means
// silent. Safe to call from any thread; blocks while it talks to the agent.
Error SendErrorCode(ErrorCode code, const logutil::LoggerPtr& logger);

// Sender is the function SendErrorCode calls.
using Sender = std::function<Error(ErrorCode, const logutil::LoggerPtr&)>;
// SetSendErrorCode replaces the sender (tests of callers) and returns the previous one.
Sender SetSendErrorCode(Sender sender);

// Settings of a reporter; the defaults are the agent's.
struct Settings {
  std::string host = "https://127.0.0.1";
  int min_port = 53100;
  int max_port = 53105;
  // ca_pem, when not empty, is the only trusted authority (PEM); empty means
  // the system's trust store and default verification.
  std::string ca_pem;
};

class zpxHttpClient;

// Reporter holds the single agent client, made by the first report.
class Reporter {
 public:
  explicit Reporter(Settings settings = {});
  ~Reporter();

  // SendErrorCode initialises the client on the first call (searching for
  // the agent; a failed search is that call's result and nothing is sent),
  // then posts the code.
  Error SendErrorCode(ErrorCode code, const logutil::LoggerPtr& logger);

 private:
  Error initZpxHttpClient(const std::string& host, const logutil::LoggerPtr& logger, int min_port, int max_port);

  const Settings settings_;
  std::once_flag once_;
  Error init_err_;                          // written once under once_: the host was invalid
  std::unique_ptr<zpxHttpClient> client_;   // written once under once_
};

}  // namespace ostra::zpxclient

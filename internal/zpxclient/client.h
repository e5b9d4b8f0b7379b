// The agent's HTTPS client: liveness probes, the port search and posts.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/logutil/logger.h"
#include "internal/zpxclient/zpxclient.h"

namespace ostra::zpxclient {

// kRequestTimeoutMillis limits each request: connection, TLS, headers and body.
inline constexpr long kRequestTimeoutMillis = 1000;

class zpxHttpClient {
 public:
  zpxHttpClient(std::string host, int min_port, int max_port, std::string ca_pem, logutil::LoggerPtr logger);

  // isZpxAlive probes one port: true exactly when it answers 204.
  bool isZpxAlive(int port);
  // findZpxEndpoint probes the whole range and keeps the one live port.
  Error findZpxEndpoint();
  // sendMessageToZpx posts `body` as JSON to `path` of the current agent,
  // searching again first when the current port does not answer.
  Error sendMessageToZpx(std::string_view path, const std::string& body);
  // sendErrorMessage posts {"error_code":<code>} to "/ostralink/error" and logs the outcome.
  Error sendErrorMessage(ErrorCode code);
  // CurrentPort returns the port of the agent found last (0: none yet).
  int CurrentPort();

 private:
  struct Reply {
    long status = 0;
    Error err;
  };
  Reply request(const char* method, const std::string& url, const std::string* body);

  const std::string zpxHost;
  const int minPort, maxPort;
  const std::string caPem;
  const logutil::LoggerPtr logger;
  std::mutex lock;  // guards zpxCurrentPort
  int zpxCurrentPort = 0;
};

}  // namespace ostra::zpxclient

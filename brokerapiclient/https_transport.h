// The HTTPS transport of the broker API client: one libcurl request per
// call, HTTPS only, no proxy, no redirects, a time limit on connecting and
// on the whole request, and certificate checks against a fixed set of
// trusted roots (or none).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace ostra::brokerapiclient {

// kMaxBrokerResponseBytes bounds a broker's response body; the broker's
// answers are a few kilobytes, and a larger body fails the request.
inline constexpr size_t kMaxBrokerResponseBytes = 4 << 20;

// A broker that accepts a connection and never answers must not hold the
// caller (and its thread) forever: connecting (TCP and TLS) is limited to
// kBrokerConnectTimeout, the whole request to kBrokerRequestTimeout.
inline constexpr std::chrono::milliseconds kBrokerConnectTimeout{30'000};
inline constexpr std::chrono::milliseconds kBrokerRequestTimeout{60'000};

// HTTPSLimits are a transport's time limits. A limit of zero or less means
// the default: a transport always has both limits.
struct HTTPSLimits {
  std::chrono::milliseconds connect = kBrokerConnectTimeout;
  std::chrono::milliseconds request = kBrokerRequestTimeout;
};

class HTTPSTransport {
 public:
  // Verifying makes a transport that trusts only the certificates in `pem`
  // (the system's roots are not consulted). Fails when `pem` holds none.
  static Result<std::shared_ptr<const HTTPSTransport>> Verifying(std::string_view pem, HTTPSLimits limits = {});
  // Insecure makes a transport that does not verify server certificates.
  static std::shared_ptr<const HTTPSTransport> Insecure(HTTPSLimits limits = {});
  ~HTTPSTransport();
  HTTPSTransport(const HTTPSTransport&) = delete;
  HTTPSTransport& operator=(const HTTPSTransport&) = delete;

  // Do sends one request and returns the response body (whatever the status).
  // A connection, TLS or certificate failure is returned as
  // `<Method> "<url>": <reason>`; a limit that passes gives the reason
  // "connection timed out after <limit>" (no TLS connection yet) or
  // "request timed out after <limit>" (limits shown as "30s" or "250ms").
  // Safe to call from several threads at once.
  Result<std::string> Do(std::string_view method, const std::string& url,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body) const;

  // Limits returns the time limits in force (defaults filled in).
  const HTTPSLimits& Limits() const { return limits_; }

 private:
  explicit HTTPSTransport(HTTPSLimits limits);
  struct Roots;
  Roots* roots_ = nullptr;  // trusted roots; null when verification is off
  HTTPSLimits limits_;
};

// CountPEMCertificates returns how many certificates can be read from pem.
int CountPEMCertificates(std::string_view pem);

}  // namespace ostra::brokerapiclient

// The HTTPS transport of the broker API client: one libcurl request per
// call, HTTPS only, no proxy, no redirects, no time limit of its own, and
// certificate checks against a fixed set of trusted roots (or none).
#pragma once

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

class HTTPSTransport {
 public:
  // Verifying makes a transport that trusts only the certificates in `pem`
  // (the system's roots are not consulted). Fails when `pem` holds none.
  static Result<std::shared_ptr<const HTTPSTransport>> Verifying(std::string_view pem);
  // Insecure makes a transport that does not verify server certificates.
  static std::shared_ptr<const HTTPSTransport> Insecure();
  ~HTTPSTransport();
  HTTPSTransport(const HTTPSTransport&) = delete;
  HTTPSTransport& operator=(const HTTPSTransport&) = delete;

  // Do sends one request and returns the response body (whatever the status).
  // A connection, TLS or certificate failure is returned as
  // `<Method> "<url>": <reason>`. Safe to call from several threads at once.
  Result<std::string> Do(std::string_view method, const std::string& url,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body) const;

 private:
  HTTPSTransport() = default;
  struct Roots;
  Roots* roots_ = nullptr;  // trusted roots; null when verification is off
};

// CountPEMCertificates returns how many certificates can be read from pem.
int CountPEMCertificates(std::string_view pem);

}  // namespace ostra::brokerapiclient

// BrokerapiClient: the signed HTTPS client of the address broker's API, one
// operation per endpoint. Every request carries "Date", "Host",
// "Content-Type" and an HMAC "Authorization" over the canonical request.
// Responses are decoded whatever their HTTP status; an operation's result
// holds the decoded (possibly partial) response together with any error.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brokerapiclient/https_transport.h"
#include "brokerapiclient/models.h"
#include "internal/base/clock.h"

namespace ostra::brokerapiclient {

// ErrNilModel is returned by a POST operation given no model.
extern const Error ErrNilModel;

// Reply is the outcome of one API call. `response` is absent when nothing
// was received (a check failed or the transport failed); when present with
// a non-empty `err`, the body did not decode completely and the response
// must be treated as a failure.
template <class T>
struct Reply {
  std::optional<T> response;
  Error err;
};

// RootBundlePEM returns the built-in bundle of trusted public roots.
std::string_view RootBundlePEM();

class BrokerapiClient {
 public:
  // IntegrationAdd, IntegrationDelete and IntegrationUpdate POST the request
  // to api_v1/integration/{add,delete,update} after validating it.
  Reply<IntegrationCUDResponse> IntegrationAdd(const IntegrationCUDRequest* req) const;
  Reply<IntegrationCUDResponse> IntegrationDelete(const IntegrationCUDRequest* req) const;
  Reply<IntegrationCUDResponse> IntegrationUpdate(const IntegrationCUDRequest* req) const;
  // Reserve POSTs to api_v1/reserve.
  Reply<ReserveResponse> Reserve(const ReserveRequest* req) const;
  // Route POSTs to api_v1/route: which host serves an address, and its akey.
  Reply<RouteResponse> Route(const RouteRequest* req) const;
  // RegisterUser POSTs to api_v1/register-user.
  Reply<RegisterUserResponse> RegisterUser(const RegisterUserRequest* req) const;
  // WellKnown GETs api_v1/.well-known?ikey=..&kid=..; both values must be set.
  Reply<WellKnownResponse> WellKnown(const StringType& kid, const StringType& ikey) const;
  // CheckAlive GETs _alive and decodes the body as one JSON string.
  Reply<std::string> CheckAlive() const;

  // Hostname returns the broker's host (with its port, when one was given).
  const std::string& Hostname() const { return hostname_; }
  // CACerts returns the certificate choice given at construction.
  const std::string& CACerts() const { return ca_certs_; }

 private:
  friend Result<std::shared_ptr<BrokerapiClient>> NewBrokerapiClient(std::string, std::string, std::string,
                                                                      std::string, Clock&);
  BrokerapiClient() = default;
  // send signs and sends one request and returns the response body.
  Result<std::string> send(std::string_view method, std::string_view path, std::string_view query,
                           std::string_view body, std::string_view content_type) const;
  template <class Resp, class Req>
  Reply<Resp> post(std::string_view path, const Req* req) const;

  std::string ikey_;     // integration key: the user part of "Authorization"
  std::string skey_;     // secret key of the HMAC; kept in memory only
  std::string ca_certs_; // the certificate choice given at construction
  std::string hostname_; // broker host[:port], used in every URL and as "Host"
  std::shared_ptr<const HTTPSTransport> http_;  // shared by all requests
  Clock* clock_ = nullptr;                      // source of the "Date" line
};
using BrokerapiClientPtr = std::shared_ptr<BrokerapiClient>;

// NewBrokerapiClient makes a client. caCerts chooses the trusted roots:
// "" or "DEFAULT" the built-in bundle only; "DISABLE" no verification;
// anything else the path of a PEM file whose certificates become the only
// roots (its read error is returned unchanged; a file without certificates
// gives "Couldn't append certs from pem file"). Comparisons are exact.
// Every request has the transport's time limits (https_transport.h), which a
// test may shorten through test_only_limits.h; a bad setting fails here.
Result<BrokerapiClientPtr> NewBrokerapiClient(std::string ikey, std::string skey, std::string caCerts,
                                              std::string hostname, Clock& clock = RealClock());

}  // namespace ostra::brokerapiclient

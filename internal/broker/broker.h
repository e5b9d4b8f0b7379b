// Broker selection: how the TCP proxy finds the relay for a destination.
// A registered target broker URL selects a remote broker ("ab://", asked
// through the signed broker API), a local broker ("https://", whose host is
// itself the relay-lookup host), or, when nothing is registered, the null
// broker that finds no route.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "brokerapiclient/client.h"
#include "internal/base/error.h"

namespace ostra::broker {

namespace api = ostra::brokerapiclient;

// Broker type texts, as registered and stored.
inline constexpr const char* kRemoteBroker = "remoteBroker";
inline constexpr const char* kLocalBroker = "localBroker";

// ErrUnknownURLScheme is wrapped by ParseURL for a scheme other than https and ab.
extern const Error ErrUnknownURLScheme;

// Client is a broker client of one of the three kinds.
class Client {
 public:
  virtual ~Client() = default;
  // BrokerType returns the type text as registered.
  virtual std::string BrokerType() const = 0;
  // CheckAlive asks the broker API whether it is up.
  virtual api::Reply<std::string> CheckAlive() const = 0;
  virtual api::Reply<api::IntegrationCUDResponse> IntegrationAdd(const api::IntegrationCUDRequest* req) const = 0;
  virtual api::Reply<api::IntegrationCUDResponse> IntegrationDelete(const api::IntegrationCUDRequest* req) const = 0;
  virtual api::Reply<api::IntegrationCUDResponse> IntegrationUpdate(const api::IntegrationCUDRequest* req) const = 0;
  virtual api::Reply<api::RegisterUserResponse> RegisterUser(const api::RegisterUserRequest* req) const = 0;
  virtual api::Reply<api::ReserveResponse> Reserve(const api::ReserveRequest* req) const = 0;
  // Route names the host to ask for the relay of req's address, and the akey it expects.
  virtual api::Reply<api::RouteResponse> Route(const api::RouteRequest* req) const = 0;
  // URL returns the broker URL as registered.
  virtual std::string URL() const = 0;
  virtual api::Reply<api::WellKnownResponse> WellKnown(const api::StringType& kid,
                                                       const api::StringType& ikey) const = 0;
};
using ClientPtr = std::shared_ptr<const Client>;

// ParsedTarget is a target broker turned into a type and a URL.
struct ParsedTarget {
  std::string type;
  std::string url;
};

// ParseURL turns a target broker as typed by the user into a type and URL:
// "" gives empty ones; "http://..." (exact case) is refused; text without
// "https://" or "ab://" gets "https://" in front; "ab://" gives a remote
// broker with the scheme replaced by "https://", "https://" a local broker.
Result<ParsedTarget> ParseURL(std::string_view text);

// New makes a remote ("remoteBroker") or local ("localBroker" or "") broker
// client whose broker API client trusts the built-in roots.
Result<ClientPtr> New(const std::string& type, const std::string& url);

// NewNullBrokerClient returns the client used when no broker is registered:
// Route fails with "null address broker client cannot find route" and every
// other API operation fails too.
ClientPtr NewNullBrokerClient();

}  // namespace ostra::broker

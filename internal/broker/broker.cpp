// The three broker clients, target parsing and client creation.
#include "internal/broker/broker.h"

#include "brokerapiclient/url.h"
#include "internal/base/format.h"

namespace ostra::broker {

// ParseURL wraps this error with %w and then appends the scheme that was found.
const Error ErrUnknownURLScheme = NewError("unknown url scheme in broker.ParseURL");

namespace {

// brokerClient is the common part: the registered URL and type, and the
// broker API client (absent for the null broker) that the API operations
// are forwarded to.
class brokerClient : public Client {
 public:
  // Only nullBrokerClient passes a null api. New always passes the API client it has just created
  // successfully.
  brokerClient(std::string url, std::string type, api::BrokerapiClientPtr api)
      : url_(std::move(url)), type_(std::move(type)), api_(std::move(api)) {}

  std::string BrokerType() const override { return type_; }
  std::string URL() const override { return url_; }
  // Each API forwarder returns noAPI's error when api_ is null. Otherwise it passes the call and
  // the request pointer through unchanged.
  api::Reply<std::string> CheckAlive() const override {
    if (!api_) return noAPI<std::string>();
    return api_->CheckAlive();
  }
  api::Reply<api::IntegrationCUDResponse> IntegrationAdd(const api::IntegrationCUDRequest* req) const override {
    if (!api_) return noAPI<api::IntegrationCUDResponse>();
    return api_->IntegrationAdd(req);
  }
  api::Reply<api::IntegrationCUDResponse> IntegrationDelete(const api::IntegrationCUDRequest* req) const override {
    if (!api_) return noAPI<api::IntegrationCUDResponse>();
    return api_->IntegrationDelete(req);
  }
  api::Reply<api::IntegrationCUDResponse> IntegrationUpdate(const api::IntegrationCUDRequest* req) const override {
    if (!api_) return noAPI<api::IntegrationCUDResponse>();
    return api_->IntegrationUpdate(req);
  }
  api::Reply<api::RegisterUserResponse> RegisterUser(const api::RegisterUserRequest* req) const override {
    if (!api_) return noAPI<api::RegisterUserResponse>();
    return api_->RegisterUser(req);
  }
  api::Reply<api::ReserveResponse> Reserve(const api::ReserveRequest* req) const override {
    if (!api_) return noAPI<api::ReserveResponse>();
    return api_->Reserve(req);
  }
  api::Reply<api::WellKnownResponse> WellKnown(const api::StringType& kid, const api::StringType& ikey) const override {
    if (!api_) return noAPI<api::WellKnownResponse>();
    return api_->WellKnown(kid, ikey);
  }

 protected:
  // Builds a Reply with no response and an error. The message names the null broker because
  // nullBrokerClient is the only class built with a null api_.
  template <class T>
  static api::Reply<T> noAPI() {
    return {std::nullopt, NewError("null address broker client has no broker API")};
  }

  const std::string url_;             // the broker URL as registered
  const std::string type_;            // the type text as registered
  const api::BrokerapiClientPtr api_; // null for the null broker
};

// remoteBrokerClient asks the broker API for routes.
class remoteBrokerClient final : public brokerClient {
 public:
  using brokerClient::brokerClient;
  // Forwards straight to the broker API with no null check. Remote clients are made only by New,
  // from an API client that was created successfully.
  api::Reply<api::RouteResponse> Route(const api::RouteRequest* req) const override { return api_->Route(req); }
};

// localBrokerClient answers routes itself: the broker's host is the lookup host.
class localBrokerClient final : public brokerClient {
 public:
  using brokerClient::brokerClient;
  api::Reply<api::RouteResponse> Route(const api::RouteRequest*) const override {
    auto u = api::URL::Parse(url_);
    if (!u) return {std::nullopt, Errorf("unable to parse broker URL: %v", u.error())};
    api::RouteResponse r;
    r.Stat.Set("OK");
    r.Hostname.Set(u->host);
    return {r, Error()};
  }
};

// nullBrokerClient is used when no broker is registered.
class nullBrokerClient final : public brokerClient {
 public:
  // URL and type are empty and api_ is null. Every API call therefore fails through noAPI, and
  // Route fails with its own message.
  nullBrokerClient() : brokerClient("", "", nullptr) {}
  api::Reply<api::RouteResponse> Route(const api::RouteRequest*) const override {
    return {std::nullopt, NewError("null address broker client cannot find route")};
  }
};

// substr clamps to the length of s, so a prefix longer than s compares unequal and gives false.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

Result<ParsedTarget> ParseURL(std::string_view text) {
  if (text.empty()) return ParsedTarget{};
  if (startsWith(text, "http://")) return Errorf("target broker cannot start with http: %s", std::string(text));
  std::string full(text);
  if (!startsWith(text, "https://") && !startsWith(text, "ab://")) full = "https://" + full;
  auto u = api::URL::ParseRequestURI(full);
  if (!u) return u.error();
  std::string scheme = u->scheme + "://";
  if (scheme == "ab://") {
    std::string replaced = full;
    replaced.replace(replaced.find("ab://"), 5, "https://");
    return ParsedTarget{kRemoteBroker, replaced};
  }
  if (scheme == "https://") return ParsedTarget{kLocalBroker, full};
  // Fallback for any other scheme the parser reports.
  return Errorf("%w: %s", ErrUnknownURLScheme, scheme);
}

// An empty type is accepted and gives a local client. Types are compared exactly, so "LocalBroker"
// is refused. The URL is parsed only for its host (with port), which goes to the API client. url
// and type are stored exactly as passed.
Result<ClientPtr> New(const std::string& type, const std::string& url) {
  if (type != kRemoteBroker && type != kLocalBroker && !type.empty()) {
    return NewError("Unknown brokerType in broker.New()");
  }
  auto u = api::URL::Parse(url);
  if (!u) return u.error();
  auto apiClient = api::NewBrokerapiClient("", "", "DEFAULT", u->host);
  if (!apiClient) return apiClient.error();
  if (type == kRemoteBroker) return ClientPtr(std::make_shared<remoteBrokerClient>(url, type, *apiClient));
  return ClientPtr(std::make_shared<localBrokerClient>(url, type, *apiClient));
}

// Each call builds a new instance.
ClientPtr NewNullBrokerClient() { return std::make_shared<nullBrokerClient>(); }

}  // namespace ostra::broker

// The eight broker API operations: argument checks, signing, sending and
// decoding of the response body.
#include "brokerapiclient/client.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "brokerapiclient/signing.h"
#include "brokerapiclient/test_only_limits.h"
#include "brokerapiclient/test_only_roots.h"
#include "internal/base/format.h"
#include "internal/base/fsutil.h"
#include "internal/base/oserror.h"

namespace ostra::brokerapiclient {

// Each operation checks its arguments, builds a URL under /brokerapi, signs a canonical form of
// the request and sends it over the one shared HTTPS transport, then decodes the body into the
// response model. POST operations go through post, which rejects a null model with ErrNilModel and
// runs the model's Validate before anything is sent; WellKnown checks its two values itself. send
// is the only path to the network, and the Date header it sends is the first canonical line, so
// the signed date and the sent date agree. Decoding ignores the HTTP status: a transport error
// yields no response object, while a decode error leaves a possibly partial one.
const Error ErrNilModel = NewError("Expected model body to be specified but found nil instead");

namespace {

constexpr std::string_view kPathPrefix = "/brokerapi";

// queryEscape form-encodes one value: unreserved characters stay, a blank
// becomes "+", everything else is %XX.
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Iterating as unsigned char keeps bytes of 0x80 and above non-negative for isalnum and the
    // shift below, so each byte of a multi-byte character is escaped on its own.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      // High nibble then low nibble: '/' is 0x2F, so kHex[2] and kHex[15] give %2F, and '+' (0x2B)
      // gives %2B, which is why "I+K" is sent as I%2BK.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// decodeBody decodes one JSON value from a response body into the model.
Error decodeBody(std::string_view body, StdapiField& into) {
  // Leading whitespace is skipped so the model's decoder starts at the value; an empty or
  // all-blank body gives the error text "EOF", which the caller reports as the decode error.
  size_t start = body.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return NewError("EOF");
  return into.UnmarshalJSON(body.substr(start));
}

template <class T>
Reply<T> decodeReply(Result<std::string> body) {
  Reply<T> r;
  if (!body) {
    r.err = body.error();
    return r;
  }
  // The response is created before decoding, so a body that arrives but fails to decode still
  // comes back as a partial response alongside the error; only a failed send leaves it empty.
  r.response.emplace();
  r.err = decodeBody(*body, *r.response);
  return r;
}

}  // namespace

Result<BrokerapiClientPtr> NewBrokerapiClient(std::string ikey, std::string skey, std::string caCerts,
                                              std::string hostname, Clock& clock) {
  // The constructor is private, so this friend factory is the only way to make a client, and
  // make_shared cannot be used because it cannot reach that constructor.
  std::shared_ptr<BrokerapiClient> c(new BrokerapiClient());
  // The production time limits, unless a test shortens them (test_only_limits.h).
  auto limits = TestOnlyLimits();
  if (!limits) return limits.error();
  // The comparisons are exact, so "default" or "disable" in lower case fall through to the
  // file-path branch and fail when the file is opened.
  if (caCerts.empty() || caCerts == "DEFAULT") {
    // Tests may add a throw-away authority (test_only_roots.h); normally none.
    auto extra = TestOnlyExtraRootsPEM();
    if (!extra) return extra.error();
    // The newline keeps the built-in bundle's last PEM block and the first test root from running
    // together.
    auto t = HTTPSTransport::Verifying(std::string(RootBundlePEM()) + "\n" + *extra, *limits);
    if (!t) return t.error();
    c->http_ = *t;
  } else if (caCerts == "DISABLE") {
    c->http_ = HTTPSTransport::Insecure(*limits);
  } else {
    // Any other value is a path whose certificates become the only roots; the read error is
    // returned unchanged.
    auto pem = ReadFile(caCerts);
    if (!pem) return pem.error();
    auto t = HTTPSTransport::Verifying(*pem, *limits);
    if (!t) return t.error();
    c->http_ = *t;
  }
  c->ikey_ = std::move(ikey);
  c->skey_ = std::move(skey);
  c->ca_certs_ = std::move(caCerts);
  c->hostname_ = std::move(hostname);
  c->clock_ = &clock;
  return c;
}

Result<std::string> BrokerapiClient::send(std::string_view method, std::string_view path, std::string_view query,
                                          std::string_view body, std::string_view content_type) const {
  std::string url = Sprintf("https://%s%s/%s", hostname_, kPathPrefix, path);
  // The query arrives already escaped and is appended as is; the signature is then computed from
  // the parsed URL.
  if (!query.empty()) url += "?" + std::string(query);
  auto parsed = URL::Parse(url);
  if (!parsed) return parsed.error();
  // The clock is read once; canon[0] holds that time's text and is reused as the Date header
  // below.
  std::vector<std::string> canon = Canon(method, body, *parsed, clock_->Now());
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", std::string(content_type)},
      {"Authorization", Sign(JoinCanon(canon), ikey_, skey_)},
      {"Date", canon[0]},
      {"Host", hostname_},
  };
  return http_->Do(method, url, headers, body);
}

template <class Resp, class Req>
Reply<Resp> BrokerapiClient::post(std::string_view path, const Req* req) const {
  // A null model or a failing Validate returns before send, with no response object and nothing
  // sent.
  if (req == nullptr) return {std::nullopt, ErrNilModel};
  if (Error err = req->Validate()) return {std::nullopt, err};
  return decodeReply<Resp>(send("POST", path, "", req->MarshalJSON(), "application/json"));
}

Reply<IntegrationCUDResponse> BrokerapiClient::IntegrationAdd(const IntegrationCUDRequest* req) const {
  return post<IntegrationCUDResponse>("api_v1/integration/add", req);
}

Reply<IntegrationCUDResponse> BrokerapiClient::IntegrationDelete(const IntegrationCUDRequest* req) const {
  return post<IntegrationCUDResponse>("api_v1/integration/delete", req);
}

Reply<IntegrationCUDResponse> BrokerapiClient::IntegrationUpdate(const IntegrationCUDRequest* req) const {
  return post<IntegrationCUDResponse>("api_v1/integration/update", req);
}

Reply<ReserveResponse> BrokerapiClient::Reserve(const ReserveRequest* req) const {
  return post<ReserveResponse>("api_v1/reserve", req);
}

Reply<RouteResponse> BrokerapiClient::Route(const RouteRequest* req) const {
  return post<RouteResponse>("api_v1/route", req);
}

Reply<RegisterUserResponse> BrokerapiClient::RegisterUser(const RegisterUserRequest* req) const {
  return post<RegisterUserResponse>("api_v1/register-user", req);
}

Reply<WellKnownResponse> BrokerapiClient::WellKnown(const StringType& kid, const StringType& ikey) const {
  // kid is checked first, so when both are unset the error names kid.
  if (!kid.IsSet()) return {std::nullopt, NewError("kid missing but is required")};
  if (!ikey.IsSet()) return {std::nullopt, NewError("ikey missing but is required")};
  std::string query = "ikey=" + queryEscape(ikey.GetValue()) + "&kid=" + queryEscape(kid.GetValue());
  return decodeReply<WellKnownResponse>(send("GET", "api_v1/.well-known", query, "", "application/json"));
}

Reply<std::string> BrokerapiClient::CheckAlive() const {
  Reply<std::string> r;
  // A body-less GET labelled text/html; the body is expected to be one JSON string.
  auto body = send("GET", "_alive", "", "", "text/html");
  if (!body) {
    r.err = body.error();
    return r;
  }
  StringType text;
  r.err = decodeBody(*body, text);
  // response is filled from text whether or not decoding succeeded, so a decode error still comes
  // with a response value.
  r.response = text.GetValue();
  return r;
}

}  // namespace ostra::brokerapiclient

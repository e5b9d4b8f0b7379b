// The relay lookup: route request through the broker client, then the POST
// to "/get-relay", with the checks on what the broker and the lookup host
// answer.
#include "internal/tcpproxy/relay_lookup.h"

#include <arpa/inet.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "internal/base/chan.h"
#include "internal/base/format.h"
#include "internal/base/task.h"
#include "internal/config/values.h"
#include "internal/tcpproxy/get_relay_http.h"

namespace ostra::tcpproxy {

namespace api = ostra::brokerapiclient;

const Error ErrNilRouteResponse = NewError("received a nil response brokerclient Route");
const Error ErrNoTokenForAkey = NewError("no tokens for akey in bundle");
const Error ErrTokenAkeyNotSet = NewError("found a token where the akey was not set");

namespace {

bool validDNSName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  size_t label = 0;
  for (size_t i = 0; i < host.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(host[i]);
    if (c == '.') {
      if (label == 0) return false;  // empty label
      label = 0;
      continue;
    }
    if (!std::isalnum(c) && c != '-') return false;
    if (++label > 63) return false;
  }
  return true;
}

bool validPort(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && end == text.data() + text.size() && port >= 1 && port <= 65535;
}

// Route requests whose threads have not yet released what they hold.
std::atomic<int> route_requests_running{0};

// route waits for the broker client's answer, or for the end of ctx. The
// request runs in a task of its own (Go: a waiting thread, not a new one) so
// that a broker that never answers cannot hold the lookup past its time
// limit. The task owns everything it uses (the client, the request and the
// answer channel, all shared), so it outlives a lookup that gave up safely,
// and it ends by itself at the latest when the broker API client's request
// limit passes (https_transport.h), since a stalled broker makes the
// client's request fail then.
Result<api::Reply<api::RouteResponse>> route(const Context& ctx, const broker::ClientPtr& client,
                                              std::shared_ptr<const api::RouteRequest> req) {
  // Only a remote broker's answer comes over the network; a local or null
  // broker answers at once, with no task to wait for.
  if (client->BrokerType() != broker::kRemoteBroker) return client->Route(req.get());
  auto answer = MakeChan<api::Reply<api::RouteResponse>>(1);
  route_requests_running++;
  Error err = Go([client = client, req = req, answer]() mutable {
    answer->TrySend(client->Route(req.get()));
    // Released here, before the count drops, so that the count says when
    // nothing of the lookup is held any more.
    answer.reset();
    req.reset();
    client.reset();
    route_requests_running--;
  });
  if (err) {
    route_requests_running--;
    return Errorf("address broker route: %w", err);
  }
  std::optional<api::Reply<api::RouteResponse>> reply;
  std::optional<Unit> done;
  Selected s = Select({OnRecv(answer, &reply), OnRecv(ctx.Done(), &done)});
  if (s.index == 0 && reply) return std::move(*reply);
  return Errorf("address broker route: %w", ctx.Err());
}

}  // namespace

int RouteRequestsRunning() { return route_requests_running.load(); }

std::string LookupTuple::String() const {
  return Sprintf("%v:%d -> %v:%d", src_ip, int(src_port), dst_ip, int(dst_port));
}

bool ValidHostPort(std::string_view text) {
  std::string_view host = text;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    std::string inner(text.substr(1, close - 1));
    // Only what an IPv6 address is written with: a NUL would end the text
    // inet_pton reads, and the rest would go unchecked into the URL.
    if (inner.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) return false;
    in6_addr a6;
    if (inner.empty() || inet_pton(AF_INET6, inner.c_str(), &a6) != 1) return false;
    std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return true;
    return rest.front() == ':' && validPort(rest.substr(1));
  }
  if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    if (!validPort(text.substr(colon + 1))) return false;
    host = text.substr(0, colon);
  }
  return validDNSName(host);  // dotted IPv4 addresses are DNS-name shaped too
}

bool ValidRelayName(std::string_view text) {
  if (text.starts_with("https://")) {
    text.remove_prefix(8);
    if (text.ends_with("/")) text.remove_suffix(1);
  }
  return ValidHostPort(text);
}

Result<api::Token> getJwtForAkey(const std::string& akey, const std::vector<api::Token>& tokens) {
  for (const auto& t : tokens) {
    if (!t.Akey.IsSet()) return ErrTokenAkeyNotSet;
    if (t.Akey.GetValue() == akey) return t;
  }
  return ErrNoTokenForAkey;
}

Result<std::string> DecodeGetRelayAnswer(std::string_view body, std::string_view shown) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return NewError(e.what());
  }
  std::string relay;
  if (!doc.is_null()) {
    if (!doc.is_object()) {
      return Errorf("json: cannot unmarshal %s into getRelayResponsePayload", std::string(doc.type_name()));
    }
    auto it = doc.find("relay");
    if (it != doc.end() && !it->is_null()) {
      if (!it->is_string()) {
        return Errorf("json: cannot unmarshal %s into getRelayResponsePayload.relay of type string",
                      std::string(it->type_name()));
      }
      relay = it->get<std::string>();
    }
  }
  if (relay.empty()) return Errorf("/get-relay[%s] returned empty relay", shown);
  if (!ValidRelayName(relay)) return Errorf("/get-relay[%s] returned an invalid relay: %q", shown, relay);
  return relay;
}

Result<std::string> getRelayFromIPPortF(const Context& ctx, const LookupTuple& conn, const broker::ClientPtr& client,
                                        const std::vector<api::Token>& tokens, const logutil::LoggerPtr& logger,
                                        const RelayLookupOptions& options) {
  logger->Printf("Getting relay for connection %s", conn.String());
  Clock& clock = options.clock ? *options.clock : RealClock();
  const Context lookup = Context::WithTimeout(ctx, clock, options.time_limit);
  struct CancelOnExit {
    const Context& ctx;
    ~CancelOnExit() { ctx.Cancel(); }  // releases the time limit's timer task
  } cancel_on_exit{lookup};

  // The destination goes into the form body unescaped: it must be a dotted IPv4 address.
  in_addr dst;
  if (inet_pton(AF_INET, conn.dst_ip.c_str(), &dst) != 1) {
    return Errorf("invalid destination address %q", conn.dst_ip);
  }
  if (!client) return ErrNilRouteResponse;

  auto req = std::make_shared<api::RouteRequest>();
  req->Ip.Set(conn.dst_ip);
  std::vector<api::StdapiFieldPtr> elements;
  for (const auto& t : tokens) elements.push_back(std::make_shared<api::Token>(t));
  req->Tokens.Set(std::move(elements));
  auto routed = route(lookup, client, std::move(req));
  if (!routed) return routed.error();
  api::Reply<api::RouteResponse>& reply = *routed;
  if (!reply.response) return ErrNilRouteResponse;
  const api::RouteResponse& resp = *reply.response;

  const bool remote = client->BrokerType() == broker::kRemoteBroker;
  std::optional<api::Token> token;
  if (remote) {
    if (!resp.Akey.IsSet()) {
      return Errorf("address broker returned hostname without setting akey: %v", resp.Hostname.GetValue());
    }
    auto found = getJwtForAkey(resp.Akey.GetValue(), tokens);
    if (!found) return found.error();
    token = std::move(*found);
  }
  if (reply.err) return reply.err;
  if (resp.Stat.GetValue() != "OK") return Errorf("address broker route failed with stat %q", resp.Stat.GetValue());
  const std::string& host = resp.Hostname.GetValue();
  if (!ValidHostPort(host)) return Errorf("address broker returned a host that is not host[:port]: %q", host);

  const std::string url = Sprintf("%s://%s/get-relay", "https", host);
  const std::string shown = Sprintf("ip=%s&port=%d", conn.dst_ip, int(conn.dst_port));
  std::string body = shown;
  if (token) body += Sprintf("&jwt=%s", token->Jwt.GetValue());
  const bool insecure = options.insecure ? options.insecure() : config::Insecure();
  auto answer = PostForm(lookup, url, body, insecure, options.max_answer_bytes);
  if (!answer) return answer.error();
  if (answer->too_large) {
    return Errorf("/get-relay[%s] answer is larger than %d bytes", shown, int64_t(options.max_answer_bytes));
  }
  if (answer->status != 200) {
    logger->Printf("resp.StatusCode != http.StatusFound: %d", answer->status);
    return Errorf("/get-relay[%s] failed with %d", shown, answer->status);
  }
  return DecodeGetRelayAnswer(answer->body, shown);
}

zpxclient::ErrorCode LookupErrorCode(const Error& err) {
  return err.Text().find("x509") != std::string::npos ? zpxclient::CertificateErrorCode
                                                       : zpxclient::RelayLookupErrorCode;
}

void ReportLookupFailure(const Error& err, const logutil::LoggerPtr& logger) {
  (void)zpxclient::SendErrorCode(LookupErrorCode(err), logger);
}

}  // namespace ostra::tcpproxy

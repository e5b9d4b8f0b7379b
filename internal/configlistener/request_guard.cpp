// Host and Origin checks of the configuration server.
#include "internal/configlistener/request_guard.h"

#include <algorithm>
#include <cctype>

#include "brokerapiclient/url.h"
#include "internal/configlistener/register_command.h"

namespace ostra::configlistener {
namespace {

// Each char goes through unsigned char so std::tolower never gets a negative value. The result
// lets Host and Origin comparisons ignore case.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::string checkHost(const httpserver::Request& req, uint16_t port) {
  if (req.HeaderCount("Host") != 1) return "missing or repeated Host header";
  const std::string host = lower(req.HeaderValue("Host"));
  std::string name = host, given_port;
  if (size_t colon = host.rfind(':'); colon != std::string::npos) {
    name = host.substr(0, colon);
    given_port = host.substr(colon + 1);
    if (given_port != std::to_string(port)) return "Host names another port";
  }
  if (name != "127.0.0.1" && name != "localhost") return "Host does not name this loopback server";
  return "";
}

std::string relayOrigin(std::string_view target) {
  std::string kvr(target);
  // An empty target, or one for which EnsureHttpsOrEmpty returns an error, gives no relay origin,
  // so kSelfOrRelay then admits only the server's own pages.
  if (kvr.empty() || EnsureHttpsOrEmpty(&kvr)) return "";
  auto u = brokerapiclient::URL::ParseRequestURI(kvr);
  if (!u || u->host.empty()) return "";
  // Relay pages are served over https whatever the registration's scheme.
  std::string origin = "https://" + lower(u->Hostname().find(':') != std::string::npos
                                              ? "[" + u->Hostname() + "]"
                                              : u->Hostname());
  if (!u->Port().empty() && u->Port() != "443") origin += ":" + u->Port();
  return origin;
}

std::string checkOrigin(const httpserver::Request& req, OriginPolicy policy, std::string_view relay_origin) {
  if (policy == OriginPolicy::kAny) return "";
  const size_t count = req.HeaderCount("Origin");
  if (count == 0) return "";  // not sent by a web page
  if (count > 1) return "repeated Origin header";
  const std::string origin = lower(req.HeaderValue("Origin"));
  if (origin == "http://" + lower(req.HeaderValue("Host"))) return "";
  if (policy == OriginPolicy::kSelfOrRelay && !relay_origin.empty() && origin == relay_origin) return "";
  return "Origin not allowed";
}

}  // namespace ostra::configlistener

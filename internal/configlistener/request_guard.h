// Checks that keep the configuration server to the browser flows it serves:
// the Host header must name this loopback server (no DNS rebinding), and a
// browser Origin may change state only where the flow needs it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/httpserver/http1.h"

namespace ostra::configlistener {

// checkHost returns "" when the request's only Host header names
// 127.0.0.1 or localhost (with no port or `port`), else the reason to refuse.
std::string checkHost(const httpserver::Request& req, uint16_t port);

// OriginPolicy says which browser origins may send a request to a route.
enum class OriginPolicy {
  kAny,            // pages of any origin (reading routes and the confirmation page)
  kSelf,           // no Origin (not a browser page) or this server's own pages
  kSelfOrRelay,    // as kSelf, or a page of the registered relay
};

// relayOrigin turns a registered target ("https://kvr.example:8443",
// "ab://kvr.example", "kvr.example") into the origin of its pages
// ("https://kvr.example:8443"); "" when there is none.
std::string relayOrigin(std::string_view target);

// checkOrigin returns "" when the request's Origin is allowed by `policy`,
// else the reason to refuse. `relay_origin` is relayOrigin of the registered
// target (only used by kSelfOrRelay). Call after checkHost.
std::string checkOrigin(const httpserver::Request& req, OriginPolicy policy, std::string_view relay_origin);

}  // namespace ostra::configlistener

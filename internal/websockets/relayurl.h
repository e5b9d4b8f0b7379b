// Relay addresses: a small URL type with the parsing rules relays are given
// by (scheme detection, "host:port" authorities, query strings), query
// encoding with sorted keys, and host/port splitting of destinations.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace ostra::websockets {

struct URL {
  std::string scheme;  // lower case; empty when the text had none
  std::string opaque;  // text after "scheme:" when no "//" follows
  std::string host;    // host, with ":port" when one was given
  std::string path;
  std::string raw_query;

  // String returns the URL text.
  std::string String() const;
  // Hostname returns the host without port and brackets.
  std::string Hostname() const;
  // Port returns the port text, or "" when none was given.
  std::string Port() const;
};

// ParseURL parses an absolute URL or a bare reference ("host.example" has no
// scheme and becomes the path). Errors read `parse "<text>": <reason>`.
Result<URL> ParseURL(const std::string& text);

// QueryEscape encodes a query key or value (space as "+", reserved bytes as %XX).
std::string QueryEscape(std::string_view s);
// QueryUnescape decodes a query key or value ("+" is a blank); false on a bad escape.
bool QueryUnescape(std::string_view s, std::string* out);
// EncodeQuery joins key=value pairs, sorted by key, in the standard encoding.
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> pairs);

// SplitHostPort splits "host:port", "[v6]:port" into host and port.
Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& hostport);

// FormatRFC3339 formats a time (whole seconds, local zone as an offset, "Z" for UTC).
std::string FormatRFC3339(std::chrono::system_clock::time_point t);
// ParseRFC3339 parses "2006-01-02T15:04:05Z07:00" with optional fractional seconds.
Result<std::chrono::system_clock::time_point> ParseRFC3339(const std::string& text);

}  // namespace ostra::websockets

// The server side of broker API request signing: the canonical request is
// rebuilt from what arrived and its HMAC compared with "Authorization".
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace ostra::devbroker {

// SignedRequest is what a signature check needs of one request.
struct SignedRequest {
  std::string method;
  std::string host;           // the "Host" header
  std::string path;
  std::string query;          // raw query, without '?'
  std::string body;
  std::string date;           // the "Date" header
  std::string authorization;  // the "Authorization" header
};

// ParseRFC1123Z reads "Mon, 02 Jan 2006 15:04:05 -0700" into seconds since
// the Unix epoch.
Result<int64_t> ParseRFC1123Z(const std::string& text);

// CheckSignature rebuilds the seven canonical lines (date, method, host
// without port in lower case, path, query, SHA-512 hex of the body and of
// empty input), signs them with ikey and skey and compares the result with
// the "Authorization" header; the date must lie within 5 minutes of `now`.
Error CheckSignature(const SignedRequest& r, const std::string& ikey, const std::string& skey, int64_t now);

}  // namespace ostra::devbroker

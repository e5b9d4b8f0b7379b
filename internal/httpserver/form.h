// Request parameters: URL queries and form-encoded bodies, parsed with the
// usual rules (pairs separated by "&", "+" for a blank, %XX escapes) and the
// usual error texts.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/httpserver/http1.h"

namespace ostra::httpserver {

// Values maps each parameter name to its values in the order received.
using Values = std::map<std::string, std::vector<std::string>>;

// QueryUnescape decodes "+" and %XX escapes; a malformed escape gives
// `invalid URL escape "%zz"`.
Result<std::string> QueryUnescape(std::string_view s);

// ParseQuery adds the pairs of `query` to *out. It parses every pair it can
// and returns the first error met ("invalid semicolon separator in query"
// or a malformed escape).
Error ParseQuery(std::string_view query, Values* out);

// ParseForm returns a request's parameters: for POST, PUT and PATCH the
// fields of a form-encoded body (at most kMaxBodyBytes, else
// "http: POST too large"), followed by the fields of the URL's query. The
// first error met is returned along with what could be parsed.
Error ParseForm(const Request& req, Values* out);

}  // namespace ostra::httpserver

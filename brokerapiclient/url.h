// URL parsing with the rules the broker code depends on: the lenient form
// (absolute or relative references, with a fragment) and the strict
// request-URI form (an absolute URL or an absolute path, no fragment).
// Failures read `parse "<text>": <reason>`.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace ostra::brokerapiclient {

struct URL {
  std::string scheme;     // lower-cased
  std::string opaque;     // the rest after "scheme:" when it does not start with "/"
  std::string userinfo;   // raw text before "@" in the authority
  std::string host;       // host or host:port, unescaped
  std::string path;       // unescaped path
  std::string raw_query;  // query without "?", as written
  std::string fragment;   // unescaped fragment (lenient form only)

  // Parse reads a URL reference (absolute or relative, with a fragment).
  static Result<URL> Parse(std::string_view raw);
  // ParseRequestURI reads an absolute URL or an absolute path; "#" has no
  // special meaning.
  static Result<URL> ParseRequestURI(std::string_view raw);

  // Hostname returns the host without the port and without IPv6 brackets.
  std::string Hostname() const;
  // Port returns the port text, or "" when none is given.
  std::string Port() const;
};

}  // namespace ostra::brokerapiclient

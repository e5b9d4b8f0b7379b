// The HTTPS POST of a relay lookup (libcurl): HTTPS only, HTTP/1.1, no
// proxy, no redirects followed, a capped answer body, and an end as soon as
// the caller's context is cancelled.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace ostra::tcpproxy {

struct FormPostAnswer {
  long status = 0;
  std::string body;
  bool too_large = false;  // the body passed the cap; `body` holds only its beginning
};

// PostForm POSTs body as "application/x-www-form-urlencoded" to url.
// Certificates are checked against the system's trust store (or the file
// named by $SSL_CERT_FILE) unless `insecure`. A request without an HTTP
// answer fails with `Post "<url>": <reason>`, where a certificate failure's
// reason begins with "x509: "; a cancelled ctx fails with `Post "<url>": `
// wrapping the context's error.
Result<FormPostAnswer> PostForm(const Context& ctx, const std::string& url, std::string_view body, bool insecure,
                                size_t max_body_bytes);

}  // namespace ostra::tcpproxy

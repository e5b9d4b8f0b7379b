// The relay session's HTTPS client (libcurl): GET only, HTTP/1.1, no proxy,
// no redirects followed, a deadline per request, cookies from and into the
// session's jar, certificate checks fixed when the client is made.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/websockets/cookies.h"
#include "internal/websockets/relayurl.h"

namespace ostra::websockets {

// kMaxRelayResponseBytes bounds a relay's response body (a session id or a
// short error text in practice); a larger body fails the request.
inline constexpr size_t kMaxRelayResponseBytes = 1 << 20;

// kRelayRequestTimeout bounds one request to a relay from the start of
// connecting to the end of the answer. A relay answers a session or check
// request with a few bytes at once; one that completes TLS and then never
// answers would otherwise hold the caller (and a proxy's shutdown) for ever.
inline constexpr std::chrono::milliseconds kRelayRequestTimeout{60'000};

// SetRelayRequestTimeout changes the limit for requests that start later
// (tests use a short one).
void SetRelayRequestTimeout(std::chrono::milliseconds timeout);

struct HTTPResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Header returns the first value of a header (name compared without case), or "".
  std::string Header(const std::string& name) const;
};

// TransportError is a request that got no HTTP answer (connection, TLS, ...).
class TransportError final : public ErrorImpl {
 public:
  TransportError(std::string text, bool certificate) : text(std::move(text)), certificate(certificate) {}
  std::string Text() const override { return text; }
  std::string text;
  bool certificate;  // the peer's certificate failed verification
};

class RelayHTTPClient {
 public:
  // insecure skips certificate verification; the trust store is the system's,
  // or the file named by $SSL_CERT_FILE when that is set.
  RelayHTTPClient(bool insecure, std::shared_ptr<CookieJar> jar);
  // Get sends a GET with the jar's cookies for url and the extra headers. A
  // header field that would not be a single line (CR, LF or NUL in it) is
  // refused before anything is sent.
  Result<HTTPResponse> Get(const URL& url, const std::vector<std::pair<std::string, std::string>>& headers) const;

 private:
  bool insecure_;
  std::shared_ptr<CookieJar> jar_;
};

}  // namespace ostra::websockets

// Relay cookies: the jar a relay session keeps (host-only cookies, as a
// relay sets them), their serialised form in the relay token store, and the
// Cookie request header.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/logutil/logger.h"
#include "internal/websockets/relayurl.h"

namespace ostra::websockets {

struct Cookie {
  std::string name;
  std::string value;
  bool secure = false;
  bool http_only = false;

  // String is the cookie's "name=value" form: invalid value bytes are
  // dropped and a value with a blank or comma is put in double quotes;
  // empty for a name that is not a valid token.
  std::string String() const;
};

// HasControlBytes reports whether text holds a byte below 0x20 or 0x7f.
bool HasControlBytes(std::string_view text);

// serializeCookies joins the cookies' String forms with "; ".
std::string serializeCookies(const std::vector<Cookie>& cookies);
// unserializeCookies parses the stored form back (secure and HTTP-only), logging skipped parts.
std::vector<Cookie> unserializeCookies(const std::string& text, const logutil::LoggerPtr& logger);

// CookieJar holds cookies per host name (ports share cookies, as browsers do).
class CookieJar {
 public:
  // SetCookies stores cookies for the URL's host, replacing ones of the same name.
  void SetCookies(const URL& url, const std::vector<Cookie>& cookies);
  // SetFromHeader applies one Set-Cookie response header received from url;
  // a Max-Age of 0 or less, or else an Expires date in the past, deletes
  // the cookie of that name.
  void SetFromHeader(const URL& url, const std::string& set_cookie);
  // Cookies returns the cookies to send to url (secure ones only over https).
  std::vector<Cookie> Cookies(const URL& url) const;
  // Header returns the Cookie header value for url: the cookies' String
  // forms joined with "; ".
  std::string Header(const URL& url) const;

 private:
  mutable std::mutex mu_;                                   // guards by_host_
  std::map<std::string, std::vector<Cookie>> by_host_;      // host name -> cookies in arrival order
};

}  // namespace ostra::websockets

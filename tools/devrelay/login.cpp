// The development relay's login pages "/cookie" and "/_cookie": a page with
// one "Sign in" button (or approval at once), which sends the browser back to
// the client's loopback callback with a fresh cookie; and the ARC check.
#include <cctype>

#include "internal/base/format.h"
#include "tools/devrelay/relay.h"

namespace ostra::devrelay {
namespace {

// ValidCallbackPath accepts a plain absolute path: the redirect is built by
// appending it to "http://127.0.0.1:<lport>", so it must not be able to
// change the host or inject header text.
bool ValidCallbackPath(const std::string& p) {
  if (p.empty() || p[0] != '/' || p.starts_with("//")) return false;
  for (unsigned char c : p) {
    if (!std::isalnum(c) && std::string_view("/-._~%").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool ValidPort(const std::string& s, int* port) {
  if (s.empty() || s.size() > 5) return false;
  int n = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    n = n * 10 + (c - '0');
  }
  *port = n;
  return n >= 1 && n <= 65535;
}

std::string HtmlEscape(std::string_view s) {
  std::string r;
  for (char c : s) {
    switch (c) {
      case '&': r += "&amp;"; break;
      case '<': r += "&lt;"; break;
      case '>': r += "&gt;"; break;
      case '"': r += "&quot;"; break;
      case '\'': r += "&#39;"; break;
      default: r.push_back(c);
    }
  }
  return r;
}

std::string LoginPage(const std::string& action, const std::string& path, const std::string& lport,
                      const std::string& v2) {
  return Sprintf(R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>devrelay sign-in</title></head>
<body style="font-family: sans-serif; text-align: center; margin-top: 4em">
<h1>Development relay</h1>
<p>Sign in to continue to the ostralink client on this machine.</p>
<form method="POST" action="%s">
<input type="hidden" name="path" value="%s">
<input type="hidden" name="lport" value="%s">
<input type="hidden" name="v2" value="%s">
<button type="submit">Sign in</button>
</form>
</body></html>
)",
                 HtmlEscape(action), HtmlEscape(path), HtmlEscape(lport), HtmlEscape(v2));
}

}  // namespace

std::string Relay::handleLogin(const Request& req) {
  if (req.method != "GET" && req.method != "POST") return Response(405, "text/plain", "method not allowed\n");
  const std::string path = req.Param("path");
  const std::string lport = req.Param("lport");
  int port = 0;
  if (!ValidCallbackPath(path) || !ValidPort(lport, &port)) {
    return Response(400, "text/plain", "path must be a plain absolute path and lport a port number\n");
  }
  // The ARC check: port 1 is never a real callback; valid cookies get the
  // agreed redirect, anything else the sign-in page (never an approval, which
  // would make invalid cookies look valid).
  const bool arc_check = port == 1;
  if (arc_check && req.method == "GET") {
    if (validCookie(req) && path == "/") return Response(302, "", "", {{"Location", "http://127.0.0.1:1/"}});
    return Response(200, "text/html; charset=utf-8", LoginPage(req.path, path, lport, req.Param("v2")));
  }
  if (req.method == "GET" && !auto_approve_) {
    return Response(200, "text/html; charset=utf-8", LoginPage(req.path, path, lport, req.Param("v2")));
  }
  const std::string cookie = RandomHex(32);
  {
    std::lock_guard<std::mutex> lock(mu_);
    cookies_.insert(cookie);
  }
  stats_.logins++;
  std::string location = Sprintf("http://127.0.0.1:%d%s?%s=%s", port, path, URLEncode(options_.cookie_name),
                                 URLEncode(cookie));
  if (!options_.relay_param.empty()) location += "&relay=" + URLEncode(options_.relay_param);
  logger_->Printf("login approved; sending the browser to port %d", port);
  return Response(302, "", "",
                  {{"Location", location},
                   {"Set-Cookie", options_.cookie_name + "=" + cookie + "; Path=/; Secure; HttpOnly"}});
}

}  // namespace ostra::devrelay

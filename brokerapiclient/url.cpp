// The URL parser behind url.h.
#include "brokerapiclient/url.h"

#include <cctype>

#include "internal/base/format.h"

namespace ostra::brokerapiclient {
namespace {

// Only kHost adds checks in unescape; the other modes decode the same way.
enum class Mode { kPath, kHost, kFragment, kUserPassword };

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
// Assumes c is a hex digit; each caller checks isHexDigit first.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// hostCharAllowed reports whether an ASCII character may appear unescaped in a host.
bool hostCharAllowed(char c) {
  if (isAlnum(c)) return true;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
    case '=': case ':': case '[': case ']': case '<': case '>': case '"': case '-': case '_': case '.': case '~':
      return true;
    default:
      return false;
  }
}

// unescape decodes %XX sequences, refusing malformed ones and, in a host,
// characters that must not appear there.
Result<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two characters after "%": a trailing "%4" fails, and the error quotes up
      // to three characters from the "%".
      if (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) {
        return Errorf("invalid URL escape %q", std::string(s.substr(i, 3)));
      }
      // In a host only %25 (an escaped "%") and escapes of non-ASCII bytes are allowed.
      if (mode == Mode::kHost && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Errorf("invalid URL escape %q", std::string(s.substr(i, 3)));
      }
      out += char(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
      continue;
    }
    // Raw non-ASCII bytes pass unchecked; an ASCII space fails with "invalid character " " in host
    // name".
    if (mode == Mode::kHost && static_cast<unsigned char>(c) < 0x80 && !hostCharAllowed(c)) {
      return Errorf("invalid character %q in host name", std::string(1, c));
    }
    out += c;
  }
  return out;
}

// Accepts "", ":" alone, or ":" followed only by digits; the number's size is not checked.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// '%' is allowed here; whether its escapes are well formed is checked afterwards by unescape.
bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
      case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Result<std::string> parseHost(std::string_view host) {
  // For "[...]" the port is whatever follows the last ']'; otherwise it is the text from the last
  // ':' on, so "h:abc" fails with port ":abc" and "HTTP:" passes with an empty port.
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return NewError("missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!validOptionalPort(port)) return Errorf("invalid port %q after host", std::string(port));
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!validOptionalPort(port)) return Errorf("invalid port %q after host", std::string(port));
  }
  return unescape(host, Mode::kHost);
}

Error parseAuthority(std::string_view authority, URL& u) {
  // The last '@' separates userinfo from host, so userinfo may itself contain '@'.
  size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  u.host = *host;
  if (at == std::string_view::npos) return Error();
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return NewError("net/url: invalid userinfo");
  // Decoding here only validates the escapes; userinfo is stored in its raw form.
  if (auto checked = unescape(userinfo, Mode::kUserPassword); !checked) return checked.error();
  u.userinfo = std::string(userinfo);
  return Error();
}

// splitScheme separates "scheme:" from the rest; a text that does not start
// with a valid scheme has none.
Result<std::pair<std::string, std::string_view>> splitScheme(std::string_view raw) {
  // Letters may appear anywhere, while digits, '+', '-' and '.' may appear only after the first
  // character; any other character before ':' means no scheme, so "1a:b" has none.
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return NewError("missing protocol scheme");
      std::string scheme(raw.substr(0, i));
      for (char& ch : scheme) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      return std::make_pair(scheme, raw.substr(i + 1));
    }
    break;
  }
  return std::make_pair(std::string(), raw);
}

Result<URL> parse(std::string_view raw, bool via_request) {
  for (char c : raw) {
    // Checked over the whole text, query included, before any splitting.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return NewError("net/url: invalid control character in URL");
  }
  // Only the request form refuses ""; Parse returns an empty URL for it.
  if (raw.empty() && via_request) return NewError("empty url");
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  auto scheme = splitScheme(raw);
  if (!scheme) return scheme.error();
  u.scheme = scheme->first;
  std::string_view rest = scheme->second;
  // The query is cut at the first '?', and '#' is not looked for here, so in the request form
  // "q=1#f" stays in raw_query.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    // With a scheme, a rest not starting with '/' is kept unparsed as opaque.
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    if (via_request) return NewError("invalid URI for request");
    std::string_view segment = rest.substr(0, rest.find('/'));
    // A relative reference whose first segment holds ':' is refused, as in "1a:b".
    if (segment.find(':') != std::string_view::npos) return NewError("first path segment in URL cannot contain colon");
  }
  // "//" starts an authority after a scheme, or, without a scheme, only in the lenient form and
  // not for "///"; so ParseRequestURI("//h/p") keeps "//h/p" as the path.
  bool authority_follows = rest.substr(0, 2) == "//" && (!u.scheme.empty() || (!via_request && rest.substr(0, 3) != "///"));
  if (authority_follows) {
    std::string_view authority = rest.substr(2);
    rest = "";
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error err = parseAuthority(authority, u)) return err;
  }
  auto path = unescape(rest, Mode::kPath);
  if (!path) return path.error();
  u.path = *path;
  return u;
}

// Wraps every failure as `parse "<text>": <reason>`, with the text quoted by %q.
Error parseError(std::string_view raw, const Error& err) { return Errorf("parse %q: %v", std::string(raw), err); }

}  // namespace

Result<URL> URL::Parse(std::string_view raw) {
  std::string_view main = raw;
  std::string_view frag;
  bool has_frag = false;
  // The fragment is cut at the first '#' before parsing; errors in the main part quote only that
  // part, while fragment errors quote the whole text.
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    main = raw.substr(0, hash);
    frag = raw.substr(hash + 1);
    has_frag = true;
  }
  auto u = parse(main, false);
  if (!u) return parseError(main, u.error());
  if (has_frag) {
    auto f = unescape(frag, Mode::kFragment);
    if (!f) return parseError(raw, f.error());
    u->fragment = *f;
  }
  return u;
}

// No fragment split is made, so a '#' remains in the path or query.
Result<URL> URL::ParseRequestURI(std::string_view raw) {
  auto u = parse(raw, true);
  if (!u) return parseError(raw, u.error());
  return u;
}

std::string URL::Hostname() const {
  std::string_view h = host;
  // A bracketed host returns the text between '[' and the first ']', or everything after '[' when
  // ']' is missing.
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    return std::string(close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1));
  }
  size_t colon = h.rfind(':');
  // Otherwise it returns the text before the last ':', so "h:8443" and "h:" both give "h".
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = host;
  // The port is taken only from text after ']', so "[::1]" has none while "[::1]:443" gives "443".
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return "";
    h = h.substr(close + 1);
  }
  size_t colon = h.rfind(':');
  return colon == std::string_view::npos ? "" : std::string(h.substr(colon + 1));
}

}  // namespace ostra::brokerapiclient

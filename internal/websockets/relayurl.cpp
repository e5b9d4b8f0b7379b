// URL parsing and formatting for relay addresses, and RFC 3339 times.
#include "internal/websockets/relayurl.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "internal/base/format.h"

namespace ostra::websockets {
namespace {

bool IsHostChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  switch (c) {
    case '.': case '-': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '[': case ']': case '%':
      return true;
    default:
      return false;
  }
}

Error ParseError(const std::string& text, const std::string& reason) {
  return Errorf("parse %q: %s", text, reason);
}

// The text argument is used only in the error message. The host is the authority with userinfo
// already removed.
Error ValidateHost(const std::string& text, const std::string& host) {
  for (char c : host) {
    if (!IsHostChar(c)) return ParseError(text, Sprintf("invalid character %q in host name", std::string(1, c)));
  }
  // A port, when present after the last ']', must be decimal.
  size_t start = host.rfind(']');
  // For a bracketed host, the port search starts at the last ']', so colons inside "[::1]" are
  // skipped. For example, "[::1]:9" gives start 4, colon 5 and port "9".
  size_t colon = host.find(':', start == std::string::npos ? 0 : start);
  // Without brackets, a second colon is refused and reported from the last one: "a:b:c" reports
  // ":c".
  if (start == std::string::npos && host.find(':') != host.rfind(':')) {
    return ParseError(text, Sprintf("invalid port %q after host", host.substr(host.rfind(':'))));
  }
  if (colon != std::string::npos) {
    std::string port = host.substr(colon + 1);
    // An empty port, as in "h:", passes because all_of over no characters is true. Otherwise,
    // "h:8x" is refused with ":8x".
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return ParseError(text, Sprintf("invalid port %q after host", host.substr(colon)));
    }
  }
  return {};
}

}  // namespace

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    // A path that starts with "//" needs an (empty) authority in front, or it would read back as one.
    if (!scheme.empty() || !host.empty() || path.starts_with("//")) out += "//" + host;
    // A '/' is inserted between the host and a path that lacks one.
    if (!path.empty() && path[0] != '/' && !host.empty()) out += "/";
    out += path;
  }
  // The fragment is never stored, so it never appears here.
  if (!raw_query.empty()) out += "?" + raw_query;
  return out;
}

std::string URL::Hostname() const {
  std::string h = host;
  // For example, "[::1]:8443" gives "::1" and "h:22" gives "h". A host with no closing bracket
  // returns everything after the '['.
  if (!h.empty() && h[0] == '[') {
    auto end = h.find(']');
    return end == std::string::npos ? h.substr(1) : h.substr(1, end - 1);
  }
  auto colon = h.find(':');
  return colon == std::string::npos ? h : h.substr(0, colon);
}

std::string URL::Port() const {
  auto start = host.rfind(']');
  // This follows the same rule as ValidateHost: the search starts after the last ']'. "[::1]:8443"
  // gives "8443".
  auto colon = host.find(':', start == std::string::npos ? 0 : start);
  return colon == std::string::npos ? "" : host.substr(colon + 1);
}

// Parsing runs in this order: control bytes, scheme, fragment, query, opaque part, authority, then
// path. The path and query stay escaped.
Result<URL> ParseURL(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return ParseError(text, "net/url: invalid control character in URL");
  }
  URL u;
  std::string rest = text;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return ParseError(text, "missing protocol scheme");
      u.scheme = text.substr(0, i);
      std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(), ::tolower);
      rest = text.substr(i + 1);
    }
    break;
  }
  // The fragment is cut before the query, so "?a=1#f" keeps the query "a=1", and a '#' placed
  // before a '?' drops the query too.
  if (auto hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  if (auto q = rest.find('?'); q != std::string::npos) {
    u.raw_query = rest.substr(q + 1);
    rest.resize(q);
  }
  // An opaque URL is a scheme not followed by '/'. "host:22" gives the scheme "host" and the
  // opaque part "22", with no host or path.
  if (!u.scheme.empty() && !rest.starts_with("/")) {
    u.opaque = rest;
    return u;
  }
  if (rest.starts_with("//")) {
    rest.erase(0, 2);
    size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    rest = slash == std::string::npos ? "" : rest.substr(slash);
    if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    if (Error err = ValidateHost(text, authority)) return err;
    u.host = authority;
  }
  u.path = rest;
  return u;
}

// Each byte is escaped on its own, with the high nibble first in upper-case hex. '/' (0x2F)
// becomes "%2F", and the UTF-8 bytes of 'é' become "%C3%A9".
std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool QueryUnescape(std::string_view s, std::string* out) {
  auto hex = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10); };
  // The output is cleared first. On a false return it holds whatever was decoded up to the bad
  // escape.
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      *out += ' ';
    } else if (s[i] == '%') {
      // Two hex digits must follow '%': "%41" gives 'A', while "%4" and "%zz" fail.
      if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        return false;
      }
      *out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      *out += s[i];
    }
  }
  return true;
}

// The pairs are taken by value, so sorting leaves the caller's vector alone. stable_sort keeps
// repeated keys in their given order, and no pairs gives "".
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& hostport) {
  auto fail = [&](const char* why) { return Errorf("address %s: %s", hostport, why); };
  // The last colon separates host and port.
  size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    // The ':' must follow ']' directly. "[::1]x:22" fails with a missing port, and "[::1]::22"
    // fails with too many colons.
    if (end + 1 != colon) return fail(hostport[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = hostport.substr(1, end - 1);
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  // A '[' anywhere after the first byte is refused, as is any ']' after the closing one or in an
  // unbracketed address.
  if (hostport.find('[', 1) != std::string::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', hostport[0] == '[' ? hostport.find(']') + 1 : 0) != std::string::npos) {
    return fail("unexpected ']' in address");
  }
  return std::make_pair(host, hostport.substr(colon + 1));
}

std::string FormatRFC3339(std::chrono::system_clock::time_point t) {
  // to_time_t drops the fraction of a second. The offset comes from tm_gmtoff, and its seconds
  // part is not printed: -18000 prints as "-05:00".
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  long off = tm.tm_gmtoff;
  std::string zone = off == 0 ? "Z" : Sprintf("%c%02d:%02d", off < 0 ? '-' : '+', std::abs(off) / 3600,
                                              (std::abs(off) % 3600) / 60);
  return Sprintf("%04d-%02d-%02dT%02d:%02d:%02d%s", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                 tm.tm_min, tm.tm_sec, zone);
}

Result<std::chrono::system_clock::time_point> ParseRFC3339(const std::string& s) {
  auto bad = [&] { return Errorf("parsing time %q as \"2006-01-02T15:04:05Z07:00\": cannot parse", s); };
  // The lambda checks bounds before reading any digit, and each call parses a fixed count of ASCII
  // digits.
  auto digits = [&](size_t pos, size_t n, int* out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  int year, mon, day, hour, min, sec;
  // The shortest valid text, "YYYY-MM-DDTHH:MM:SSZ", is 20 bytes, which also keeps the fixed
  // indexes up to 18 in range. A lower-case 't' is accepted.
  if (!digits(0, 4, &year) || s.size() < 20 || s[4] != '-' || !digits(5, 2, &mon) || s[7] != '-' ||
      !digits(8, 2, &day) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, &hour) || s[13] != ':' ||
      !digits(14, 2, &min) || s[16] != ':' || !digits(17, 2, &sec)) {
    return bad();
  }
  // Each field is checked on its own range, and a second of 60 is refused.
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 59) return bad();
  size_t pos = 19;
  long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    // The first fraction digit is worth 100 ms, so ".5" gives 500000000 ns. After nine digits the
    // scale falls to 0, and further digits add nothing.
    long scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    // A '.' with no digits after it is refused.
    if (pos == start) return bad();
  }
  long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The offset must be ±HH:MM, so "+01:30" gives 5400 s.
    if (!digits(pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, &om)) return bad();
    if (oh > 23 || om > 59) return bad();
    offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Anything after the zone is refused, as in "Zjunk".
  if (pos != s.size()) return bad();
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC. Subtracting the offset then turns local time into UTC.
  std::time_t utc = timegm(&tm);
  // Times the clock cannot represent (about years 1678 to 2262) are refused.
  constexpr std::time_t kClockLimit = 9223372036LL;
  // For example, "01:02:03+01:30" becomes 23:32:03 UTC on the previous day.
  if (utc - offset > kClockLimit || utc - offset < -kClockLimit) return bad();
  return std::chrono::system_clock::from_time_t(utc - offset) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos));
}

}  // namespace ostra::websockets

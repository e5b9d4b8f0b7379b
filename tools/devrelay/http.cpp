// Request-head parsing and response writing of the development relay.
#include "tools/devrelay/http.h"

#include <algorithm>
#include <cctype>

#include "internal/base/format.h"

namespace ostra::devrelay {
namespace {

// Lower-cases byte by byte. The cast to unsigned char keeps bytes above 127 from reaching
// std::tolower as negative values.
std::string Lower(std::string_view s) {
  std::string r(s);
  std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::tolower(c); });
  return r;
}

// Strips spaces and tabs from both ends, but a carriage return only from the end, where a header
// or cookie piece can still carry one.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Returns -1 for any non-hex character, and Decode then leaves a malformed escape as literal text.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns %XX escapes into bytes, e.g. "a%2Fb" becomes "a/b". A '%' without two hex digits after it,
// as in "%zz", is copied unchanged. With plus_is_space, as for queries, "a+b" becomes "a b"; paths
// keep their '+'.
std::string Decode(std::string_view s, bool plus_is_space) {
  std::string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() && HexVal(s[i + 1]) >= 0 && HexVal(s[i + 2]) >= 0) {
      r.push_back(static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && plus_is_space) {
      r.push_back(' ');
    } else {
      r.push_back(s[i]);
    }
  }
  return r;
}

}  // namespace

// Param and Header return "" both for a missing entry and for an empty value; HasParam tells the
// two apart for parameters.
std::string Request::Param(const std::string& name) const {
  auto it = query.find(name);
  return it == query.end() ? "" : it->second;
}

std::string Request::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? "" : it->second;
}

// Splits the joined Cookie header on ';' and returns the first piece whose trimmed name matches
// exactly, with one pair of surrounding quotes removed: for a="1; b=\"x\"" and name "b" it returns
// "x". Pieces without '=' are skipped.
std::string Request::Cookie(std::string_view name) const {
  std::string_view all = headers.count("cookie") ? std::string_view(headers.at("cookie")) : std::string_view();
  while (!all.empty()) {
    size_t semi = all.find(';');
    std::string_view part = Trim(all.substr(0, semi));
    all = semi == std::string_view::npos ? std::string_view() : all.substr(semi + 1);
    size_t eq = part.find('=');
    if (eq == std::string_view::npos || Trim(part.substr(0, eq)) != name) continue;
    std::string_view value = Trim(part.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return "";
}

// Skips empty pieces such as the one in "a=1&&b=2", gives a key without '=' the value "", keeps
// repeated keys as separate entries, and appends to *out without clearing it.
void ParseQuery(std::string_view query, std::multimap<std::string, std::string>* out) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string key = Decode(part.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? "" : Decode(part.substr(eq + 1), true);
    out->emplace(std::move(key), std::move(value));
  }
}

// Every byte outside letters, digits and "-_.~" becomes %XX, one upper-case hex digit per nibble,
// e.g. space becomes "%20" and byte 0xE9 becomes "%E9".
std::string URLEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string r;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      r.push_back(static_cast<char>(c));
    } else {
      r.push_back('%');
      r.push_back(kHex[c >> 4]);
      r.push_back(kHex[c & 15]);
    }
  }
  return r;
}

const Error ErrNoRequest = NewError("connection closed before a request");

// Reads until the blank line that ends the head is buffered. The size limit is checked before each
// read. End of input with nothing read yields ErrNoRequest, so callers can tell a quiet close from
// a cut-off request.
Result<Request> ReadRequest(const ReadFn& read, std::string* leftover) {
  std::string data;
  size_t head_end = std::string::npos;
  char buf[4096];
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHeadBytes) return NewError("request head too large");
    long n = read(buf, sizeof buf);
    if (n <= 0) return data.empty() ? ErrNoRequest : NewError("truncated request head");
    data.append(buf, static_cast<size_t>(n));
  }
  Request req;
  std::string_view head(data.data(), head_end);
  size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  // Splits at the first and last space: "GET /a?b=c HTTP/1.1" gives "GET", "/a?b=c" and
  // "HTTP/1.1". A line with only one space makes sp2 equal sp1 and is rejected.
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1 || line.substr(sp2 + 1).substr(0, 5) != "HTTP/") {
    return Errorf("malformed request line %q", line);
  }
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  req.version = std::string(line.substr(sp2 + 1));
  size_t qmark = req.target.find('?');
  req.path = Decode(std::string_view(req.target).substr(0, qmark), false);
  if (qmark != std::string::npos) ParseQuery(std::string_view(req.target).substr(qmark + 1), &req.query);
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  // Each header line must hold a colon. A repeated header is appended to the first value, with ";
  // " for cookie so Cookie() can still split it, and ", " for all others.
  while (!rest.empty()) {
    size_t e = rest.find("\r\n");
    std::string_view h = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) return Errorf("malformed header line %q", h);
    std::string name = Lower(Trim(h.substr(0, colon)));
    std::string value(Trim(h.substr(colon + 1)));
    auto [it, fresh] = req.headers.emplace(name, value);
    if (!fresh) it->second += (name == "cookie" ? "; " : ", ") + value;
  }
  std::string after = data.substr(head_end + 4);
  std::string length_text = req.Header("content-length");
  if (!length_text.empty()) {
    size_t length = 0;
    // Checking the bound before each digit keeps length at most kMaxBodyBytes before the
    // multiplication by ten, so it cannot overflow. A sign, space or other non-digit is rejected.
    for (char c : length_text) {
      if (!std::isdigit(static_cast<unsigned char>(c)) || length > kMaxBodyBytes) {
        return NewError("bad or too large Content-Length");
      }
      length = length * 10 + static_cast<size_t>(c - '0');
    }
    if (length > kMaxBodyBytes) return NewError("bad or too large Content-Length");
    // Bytes beyond Content-Length stay in after and are handed back through *leftover.
    while (after.size() < length) {
      long n = read(buf, sizeof buf);
      if (n <= 0) return NewError("truncated request body");
      after.append(buf, static_cast<size_t>(n));
    }
    req.body = after.substr(0, length);
    after.erase(0, length);
    // Form fields join the same multimap as the query-string parameters.
    if (Lower(req.Header("content-type")).starts_with("application/x-www-form-urlencoded")) {
      ParseQuery(req.body, &req.query);
    }
  }
  *leftover = std::move(after);
  return req;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 525: return "SSL Handshake Failed";
    default: return "Status";
  }
}

// Extra headers are written in the map's name order. "Connection: close" is always the last header
// line, and KeepAlive relies on that.
std::string Response(int status, std::string_view content_type, std::string_view body,
                     const std::map<std::string, std::string>& extra_headers) {
  std::string r = Sprintf("HTTP/1.1 %d %s\r\n", status, StatusText(status));
  if (!content_type.empty()) r += Sprintf("Content-Type: %s\r\n", content_type);
  for (const auto& [name, value] : extra_headers) r += name + ": " + value + "\r\n";
  r += Sprintf("Content-Length: %d\r\nConnection: close\r\n\r\n", body.size());
  r += body;
  return r;
}

// close_line starts with the preceding line break. Erasing all but its last two characters removes
// that break and "Connection: close" but keeps the break ending the line, so the head stays well
// formed. The head_end check ignores a match inside the body.
std::string KeepAlive(std::string response) {
  const std::string_view close_line = "\r\nConnection: close\r\n";
  const size_t head_end = response.find("\r\n\r\n");
  const size_t at = response.find(close_line);
  if (at != std::string::npos && at < head_end) response.erase(at, close_line.size() - 2);
  return response;
}

// Any version other than HTTP/1.1 closes the connection. Otherwise any comma-separated Connection
// token equal to "close", in any case, closes it, e.g. "keep-alive, Close".
bool WantsKeepAlive(const Request& req) {
  if (req.version != "HTTP/1.1") return false;
  const std::string connection = Lower(req.Header("connection"));
  for (std::string_view rest = connection; !rest.empty();) {
    const size_t comma = rest.find(',');
    if (Trim(rest.substr(0, comma)) == "close") return false;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return true;
}

}  // namespace ostra::devrelay

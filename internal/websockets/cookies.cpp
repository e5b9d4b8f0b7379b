// Cookie text forms and the per-host jar.
#include "internal/websockets/cookies.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>

namespace ostra::websockets {
namespace {

bool IsTokenChar(unsigned char c) {
  // Printable ASCII without the separators: "sid" and "a.b" are tokens, "a b" and "a=b" are not.
  if (c <= 0x20 || c >= 0x7f) return false;
  static const std::string separators = "()<>@,;:\\\"/[]?={} \t";
  return separators.find(static_cast<char>(c)) == std::string::npos;
}

bool ValidName(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) { return IsTokenChar(c); });
}

// Control bytes, bytes from 0x7f up, the double quote, the semicolon and the backslash fail.
bool ValidValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

std::string Trim(const std::string& s) {
  // Blanks, tabs, CR and LF are trimmed; an all-blank string gives "".
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// ParseCookieDate reads an Expires value the way browsers do: the first
// time (h:m:s), day of month (1-2 digits), month (name's first three
// letters) and year (2 or 4 digits) found among the words; nothing when one
// is missing or out of range.
std::optional<std::chrono::system_clock::time_point> ParseCookieDate(const std::string& text) {
  static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
  // Digits, letters and ':' are not delimiters, so "08:49:37" stays one token; bytes above 0x7e
  // are not delimiters either.
  auto is_delim = [](unsigned char c) {
    return c == 0x09 || (c >= 0x20 && c <= 0x2f) || (c >= 0x3b && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
           (c >= 0x7b && c <= 0x7e);
  };
  std::optional<int> hour, minute, second, day, month, year;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_delim(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !is_delim(static_cast<unsigned char>(text[i]))) ++i;
    std::string token = text.substr(start, i - start);
    if (token.empty()) continue;
    int h = 0, m = 0, sec = 0;
    char tail = 0;
    // At least three fields and a leading digit make a time; %2d caps each field, so "123:4:5"
    // reads 12 and then fails at '3', giving one field and no time.
    if (!hour && std::sscanf(token.c_str(), "%2d:%2d:%2d%c", &h, &m, &sec, &tail) >= 3 &&
        std::isdigit(static_cast<unsigned char>(token[0]))) {
      hour = h;
      minute = m;
      second = sec;
      continue;
    }
    const bool digits = std::all_of(token.begin(), token.end(), [](unsigned char c) { return std::isdigit(c); });
    // Trace of "Wed, 21 Oct 2015 07:28:00 GMT": "Wed" and "GMT" match nothing, "21" is the day,
    // "Oct" month 10, "2015" the year, "07:28:00" the time.
    if (!day && digits && token.size() <= 2) {
      day = std::stoi(token);
      continue;
    }
    if (!month && token.size() >= 3) {
      std::string head = Lower(token.substr(0, 3));
      for (int k = 0; k < 12; ++k) {
        // Only the first three letters count, so "October" is month 10 too.
        if (head == kMonths[k]) month = k + 1;
      }
      if (month) continue;
    }
    if (!year && digits && (token.size() == 2 || token.size() == 4)) {
      year = std::stoi(token);
      // Two-digit years: 70 to 99 become 1970 to 1999, 00 to 69 become 2000 to 2069, so "15" is
      // 2015.
      if (token.size() == 2) *year += *year >= 70 ? 1900 : 2000;
    }
  }
  if (!hour || !day || !month || !year) return std::nullopt;
  if (*day < 1 || *day > 31 || *year < 1601 || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  // The clock counts nanoseconds in 64 bits (about 1678 to 2262): a date
  // outside that span is held at its edge, which keeps its meaning here
  // (long past or far future) without overflowing.
  using std::chrono::seconds;
  using std::chrono::system_clock;
  constexpr int64_t kMaxSeconds = std::chrono::duration_cast<seconds>(system_clock::duration::max()).count() - 1;
  constexpr int64_t kMinSeconds = std::chrono::duration_cast<seconds>(system_clock::duration::min()).count() + 1;
  // timegm reads tm as UTC.
  const int64_t t = std::clamp<int64_t>(timegm(&tm), kMinSeconds, kMaxSeconds);
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(seconds(t)));
}

}  // namespace

bool HasControlBytes(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

std::string Cookie::String() const {
  // Header skips this empty form; serializeCookies still joins it.
  if (!ValidName(name)) return "";
  std::string v;
  for (unsigned char c : value) {
    if (ValidValueByte(c)) v += static_cast<char>(c);
  }
  // A value "a b" becomes name="a b"; the quotes are taken off again when read back.
  if (v.find(' ') != std::string::npos || v.find(',') != std::string::npos) v = "\"" + v + "\"";
  return name + "=" + v;
}

std::string serializeCookies(const std::vector<Cookie>& cookies) {
  std::string out;
  for (size_t i = 0; i < cookies.size(); ++i) {
    if (i) out += "; ";
    out += cookies[i].String();
  }
  return out;
}

std::vector<Cookie> unserializeCookies(const std::string& text, const logutil::LoggerPtr& logger) {
  std::vector<Cookie> cookies;
  if (text.empty()) return cookies;
  size_t start = 0;
  // The <= reads the part after the last ';' (or the whole text without one); a trailing ';' gives
  // an empty part, which is logged and skipped.
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? text.size() + 1 : end + 1;
    size_t eq = part.find('=');
    if (eq == std::string::npos) {
      logger->Printf("Skipping key, value pair with no '=': '%s'", part);
      continue;
    }
    std::string name = Trim(part.substr(0, eq));
    if (name.empty()) {
      logger->Printf("Skipping key, value pair with empty key: '%s'", part);
      continue;
    }
    std::string value = Trim(part.substr(eq + 1));
    // One pair of surrounding double quotes is removed, matching what String adds.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // Every cookie read back is marked secure and HTTP-only.
    cookies.push_back(Cookie{name, value, true, true});
  }
  return cookies;
}

void CookieJar::SetCookies(const URL& url, const std::vector<Cookie>& cookies) {
  std::lock_guard<std::mutex> lock(mu_);
  // Host names are lowercased, so "Example.COM" and "example.com" share one list; operator[]
  // creates a missing list.
  auto& list = by_host_[Lower(url.Hostname())];
  for (const Cookie& c : cookies) {
    // A cookie of the same name is replaced in place, keeping its position in the list.
    auto same = std::find_if(list.begin(), list.end(), [&](const Cookie& o) { return o.name == c.name; });
    if (same != list.end()) {
      *same = c;
    } else {
      list.push_back(c);
    }
  }
}

void CookieJar::SetFromHeader(const URL& url, const std::string& set_cookie) {
  Cookie c;
  bool remove = false;
  std::optional<bool> max_age_remove;  // Max-Age, when present, decides over Expires
  size_t start = 0;
  bool first = true;
  while (start <= set_cookie.size()) {
    size_t end = set_cookie.find(';', start);
    std::string part = Trim(set_cookie.substr(start, end == std::string::npos ? std::string::npos : end - start));
    start = end == std::string::npos ? set_cookie.size() + 1 : end + 1;
    size_t eq = part.find('=');
    std::string key = Trim(part.substr(0, eq));
    std::string value = eq == std::string::npos ? "" : Trim(part.substr(eq + 1));
    if (first) {
      // The first part must be name=value with a valid token name, otherwise the whole header is
      // ignored.
      if (eq == std::string::npos || !ValidName(key)) return;
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      c.name = key;
      c.value = value;
      first = false;
      continue;
    }
    // Attribute names match in any case; attributes other than these four, such as Path or Domain,
    // are ignored.
    std::string attr = Lower(key);
    if (attr == "secure") c.secure = true;
    if (attr == "httponly") c.http_only = true;
    if (attr == "max-age" && !value.empty()) {
      // Max-Age must be digits after an optional minus: "0", "000" and "-5" delete, "3600" keeps;
      // "-", "" or "1h" are ignored and leave Expires to decide.
      const bool digits = std::all_of(value.begin() + (value[0] == '-' ? 1 : 0), value.end(),
                                      [](unsigned char ch) { return std::isdigit(ch); });
      if (digits && value != "-") {
        max_age_remove = value[0] == '-' || value.find_first_not_of('0') == std::string::npos;
      }
    }
    if (attr == "expires") {
      // A date in the past is how a server deletes a cookie.
      auto when = ParseCookieDate(value);
      // An Expires in the future or one that does not parse deletes nothing, and the jar keeps no
      // expiry time.
      if (when && *when <= std::chrono::system_clock::now()) remove = true;
    }
  }
  if (first) return;
  if (max_age_remove) remove = *max_age_remove;
  if (remove) {
    std::lock_guard<std::mutex> lock(mu_);
    auto& list = by_host_[Lower(url.Hostname())];
    // An emptied host list stays in the map.
    std::erase_if(list, [&](const Cookie& o) { return o.name == c.name; });
    return;
  }
  // SetCookies takes mu_ itself, so it is called without the lock held.
  SetCookies(url, {c});
}

std::vector<Cookie> CookieJar::Cookies(const URL& url) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_host_.find(Lower(url.Hostname()));
  if (it == by_host_.end()) return {};
  // Secure cookies go only to https or wss; the scheme is compared exactly as written.
  bool secure_scheme = url.scheme == "https" || url.scheme == "wss";
  std::vector<Cookie> out;
  for (const Cookie& c : it->second) {
    if (!c.secure || secure_scheme) out.push_back(c);
  }
  return out;
}

std::string CookieJar::Header(const URL& url) const {
  std::string out;
  // The String form: a cookie with an invalid name is left out and bytes
  // that may not stand in a cookie value (control bytes among them) are
  // dropped, so the header can never be split or extended.
  for (const Cookie& c : Cookies(url)) {
    std::string pair = c.String();
    if (pair.empty()) continue;
    if (!out.empty()) out += "; ";
    out += pair;
  }
  return out;
}

}  // namespace ostra::websockets

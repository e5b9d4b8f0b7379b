// Cookie text forms and the per-host jar.
#include "internal/websockets/cookies.h"

#include <algorithm>
#include <cctype>

namespace ostra::websockets {
namespace {

bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  static const std::string separators = "()<>@,;:\\\"/[]?={} \t";
  return separators.find(static_cast<char>(c)) == std::string::npos;
}

bool ValidName(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) { return IsTokenChar(c); });
}

bool ValidValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

std::string Cookie::String() const {
  if (!ValidName(name)) return "";
  std::string v;
  for (unsigned char c : value) {
    if (ValidValueByte(c)) v += static_cast<char>(c);
  }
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
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    cookies.push_back(Cookie{name, value, true, true});
  }
  return cookies;
}

void CookieJar::SetCookies(const URL& url, const std::vector<Cookie>& cookies) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& list = by_host_[Lower(url.Hostname())];
  for (const Cookie& c : cookies) {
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
      if (eq == std::string::npos || !ValidName(key)) return;
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      c.name = key;
      c.value = value;
      first = false;
      continue;
    }
    std::string attr = Lower(key);
    if (attr == "secure") c.secure = true;
    if (attr == "httponly") c.http_only = true;
    if (attr == "max-age" && !value.empty() && (value[0] == '-' || value == "0")) remove = true;
  }
  if (first) return;
  if (remove) {
    std::lock_guard<std::mutex> lock(mu_);
    auto& list = by_host_[Lower(url.Hostname())];
    std::erase_if(list, [&](const Cookie& o) { return o.name == c.name; });
    return;
  }
  SetCookies(url, {c});
}

std::vector<Cookie> CookieJar::Cookies(const URL& url) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_host_.find(Lower(url.Hostname()));
  if (it == by_host_.end()) return {};
  bool secure_scheme = url.scheme == "https" || url.scheme == "wss";
  std::vector<Cookie> out;
  for (const Cookie& c : it->second) {
    if (!c.secure || secure_scheme) out.push_back(c);
  }
  return out;
}

std::string CookieJar::Header(const URL& url) const {
  std::string out;
  for (const Cookie& c : Cookies(url)) {
    if (!out.empty()) out += "; ";
    out += c.name + "=" + c.value;
  }
  return out;
}

}  // namespace ostra::websockets

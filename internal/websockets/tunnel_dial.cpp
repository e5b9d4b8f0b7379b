// The dial URL of the relay's "/connect" with the tunnel's query keys, and
// the error of a refused dial.
#include <algorithm>
#include <cctype>
#include <map>

#include "internal/base/format.h"
#include "internal/config/build_info.h"
#include "internal/config/values.h"
#include "internal/websockets/relayurl.h"
#include "internal/websockets/tunnel.h"

namespace ostra::websockets {
namespace {

// CheckURL refuses what a URL parser would refuse: no scheme, control
// characters or blanks, or a port that is not a number.
Error CheckURL(const std::string& url) {
  size_t sep = url.find("://");
  if (sep == 0) return Errorf("parse %q: missing protocol scheme", url);
  if (sep == std::string::npos) return Errorf("parse %q: invalid URI for request", url);
  for (size_t i = 0; i < sep; ++i) {
    char c = url[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') || (i == 0 && !std::isalpha(static_cast<unsigned char>(c)))) {
      return Errorf("parse %q: first path segment in URL cannot contain colon", url);
    }
  }
  // Every byte of the URL is scanned, path and query included, not only the host.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return Errorf("parse %q: net/url: invalid control character in URL", url);
    if (c == ' ') return Errorf("parse %q: invalid character \" \" in host name", url);
  }
  std::string authority = url.substr(sep + 3, url.find_first_of("/?#", sep + 3) - (sep + 3));
  size_t colon = authority.rfind(':');
  // An authority with any ']' skips the port check. An empty port such as "h:" passes, since
  // all_of over no characters is true.
  if (colon != std::string::npos && authority.rfind(']') == std::string::npos) {
    std::string port = authority.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      return Errorf("parse %q: invalid port %q after host", url, ":" + port);
    }
  }
  return Error();
}

}  // namespace

Result<std::string> Tunnel::BuildDialURL(const std::string& url, const std::string& sid, uint64_t pos, uint64_t ack) {
  if (Error err = CheckURL(url)) return err;
  // The fragment is cut first, so a '?' inside it never starts the query.
  std::string base = url.substr(0, url.find('#'));
  std::string raw_query;
  if (size_t q = base.find('?'); q != std::string::npos) {
    raw_query = base.substr(q + 1);
    base.resize(q);
  }
  // Keys keep their values in order; pairs that do not decode are dropped.
  std::map<std::string, std::vector<std::string>> values;
  size_t start = 0;
  // After the last pair, start goes past the end, which stops the loop. An empty query adds
  // nothing.
  while (start <= raw_query.size() && !raw_query.empty()) {
    size_t amp = raw_query.find('&', start);
    std::string pair = raw_query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    start = amp == std::string::npos ? raw_query.size() + 1 : amp + 1;
    // Empty pairs (as in "a=1&&b=2") and pairs holding ';' are skipped.
    if (pair.empty() || pair.find(';') != std::string::npos) continue;
    size_t eq = pair.find('=');
    std::string key, value;
    // A key without '=' keeps an empty value.
    if (!QueryUnescape(std::string_view(pair).substr(0, eq), &key)) continue;
    if (eq != std::string::npos && !QueryUnescape(std::string_view(pair).substr(eq + 1), &value)) continue;
    values[key].push_back(value);
  }
  // These assignments replace any values the URL already gave these keys.
  values["sid"] = {sid};
  values["ack"] = {std::to_string(ack)};
  values["pos"] = {std::to_string(pos)};
  values["ver"] = {config::kVersion};
  values["plt"] = {config::kPlatform};
  std::string query;
  for (const auto& [key, list] : values) {  // std::map: keys in alphabetical order
    for (const std::string& v : list) {
      if (!query.empty()) query += '&';
      query += QueryEscape(key) + "=" + QueryEscape(v);
    }
  }
  return base + "?" + query;
}

// The status comes from the dial's response, so a 403 reads "HTTP Error code: 403".
std::string TunnelHTTPError::Text() const { return Sprintf("HTTP Error code: %d", status); }

}  // namespace ostra::websockets

// Reading the TCP proxy's test-only address settings.
#include "internal/runmodes/tcp_settings.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>

#include "internal/base/format.h"

namespace ostra::runmodes {

namespace {
bool isIPv4(const std::string& text) {
  in_addr a{};
  return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}
// The whole text must be decimal in 1..65535: "80x" fails the end check, "0" and "70000" fail the
// range check, and *out is untouched on failure.
bool parsePort(const std::string& text, uint16_t* out) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || v < 1 || v > 65535) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}
}  // namespace

Result<TCPProxySettings> ParseTCPProxySettings(const std::string& text) {
  auto bad = [&](const char* why) {
    return Errorf("invalid %s %q: %s (want LOCAL_IP,VIRTUAL_CLIENT_IP,LO-HI)", kTestOnlyAddressesVariable, text, why);
  };
  size_t c1 = text.find(',');
  // The first two commas split the text, so any later comma stays in the range part and fails
  // there: "a,b,1-2,3" leaves hi as "2,3".
  size_t c2 = c1 == std::string::npos ? c1 : text.find(',', c1 + 1);
  if (c2 == std::string::npos) return bad("three comma-separated parts needed");
  TCPProxySettings s;
  s.local_ip = text.substr(0, c1);
  s.virtual_client_ip = text.substr(c1 + 1, c2 - c1 - 1);
  std::string range = text.substr(c2 + 1);
  if (!isIPv4(s.local_ip) || !isIPv4(s.virtual_client_ip)) return bad("addresses must be dotted IPv4");
  // The split is at the first dash, and an empty side such as "5-" fails because parsePort rejects
  // empty text.
  size_t dash = range.find('-');
  if (dash == std::string::npos || !parsePort(range.substr(0, dash), &s.port_lo) ||
      !parsePort(range.substr(dash + 1), &s.port_hi) || s.port_lo > s.port_hi) {
    return bad("ports must be LO-HI with 1 <= LO <= HI <= 65535");
  }
  return s;
}

Result<TCPProxySettings> TCPProxySettingsFromEnvironment() {
  TCPProxySettings settings;
  const char* value = std::getenv(kTestOnlyAddressesVariable);
  // An unset or empty variable keeps the struct's defaults, but a malformed one returns an error
  // rather than falling back.
  if (value && *value) {
    auto parsed = ParseTCPProxySettings(value);
    if (!parsed.ok()) return parsed.error();
    settings = *parsed;
  }
  const char* ports = std::getenv(kTestOnlyConfigPortsVariable);
  if (ports && *ports) {
    std::string text = ports;
    size_t dash = text.find('-');
    uint16_t lo = 0, hi = 0;
    // "0-0" is matched before parsePort, which would reject port 0, and it stores 0 for both
    // bounds.
    if (text == "0-0") {
      settings.config_port_lo = settings.config_port_hi = 0;
    } else if (dash == std::string::npos || !parsePort(text.substr(0, dash), &lo) ||
               !parsePort(text.substr(dash + 1), &hi) || lo > hi) {
      return Errorf("invalid %s %q: want LO-HI with 1 <= LO <= HI <= 65535, or 0-0", kTestOnlyConfigPortsVariable,
                    text);
    } else {
      settings.config_port_lo = lo;
      settings.config_port_hi = hi;
    }
  }
  // Each variable is read on its own, so either may be set without the other.
  return settings;
}

}  // namespace ostra::runmodes

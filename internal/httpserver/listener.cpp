// The system-independent part of Listener: its closed error and the
// splitting of "host:port" addresses.
#include "internal/base/format.h"
#include "internal/httpserver/listener.h"

namespace ostra::httpserver {

const Error ErrListenerClosed = NewError("use of closed network connection");

Error SplitHostPort(std::string_view address, std::string* host, std::string* port) {
  auto fail = [&](std::string_view why) { return NewError(Sprintf("address %s: %s", address, why)); };
  // Splitting at the last colon lets a bracketed IPv6 host keep its own colons: "[::1]:80" gives
  // host "::1" and port "80".
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view h = address.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return fail("missing ']' in address");
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  }
  // Catches brackets left after stripping, such as "a]:80" or "[[x]]:80".
  if (h.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' or ']' in address");
  *host = std::string(h);
  *port = std::string(address.substr(colon + 1));
  return {};
}

}  // namespace ostra::httpserver

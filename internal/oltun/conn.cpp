// Conn text and message forms, and the text forms of Flags and TCPState.
#include "internal/oltun/conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "internal/base/format.h"

namespace ostra::oltun {

namespace {


// Accepts 4 raw bytes or a 16-byte IPv4-mapped address (::ffff:a.b.c.d); any other input yields
// 0.0.0.0.
IPv4 toIPv4(std::string_view ip) {
  IPv4 out{};
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (ip.size() == 4) {
    std::memcpy(out.data(), ip.data(), 4);
  } else if (ip.size() == 16 && std::memcmp(ip.data(), kMapped, 12) == 0) {
    std::memcpy(out.data(), ip.data() + 12, 4);
  }
  return out;
}

// sockaddrText prints an endpoint the way addresses print: a.b.c.d:p, [v6]:p, or a socket path.
std::string sockaddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return Sprintf("%s:%d", host, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return Sprintf("[%s]:%d", host, ntohs(a->sin6_port));
  }
  // A socket path has no colon, so MakeConnFromConn's SplitHostPort refuses it.
  if (ss.ss_family == AF_UNIX) return reinterpret_cast<const sockaddr_un*>(&ss)->sun_path;
  return "";
}

// endpointOf splits and parses one endpoint text; false when it does not read as ip:port.
bool endpointOf(const std::string& text, std::string* ip, int64_t* port) {
  std::string host, p;
  if (!SplitHostPort(text, &host, &p)) return false;
  *ip = ParseIP(host);
  auto n = ParseDecimal(p);
  if (ip->empty() || !n.ok()) return false;
  *port = *n;
  return true;
}

}  // namespace

std::string IPv4Text(const IPv4& ip) { return Sprintf("%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]); }

std::string Conn::String() const {
  return Sprintf("%s:%d -> %s:%d", IPv4Text(SrcIP), SrcPort, IPv4Text(DstIP), DstPort);
}

// kFlagUp|kFlagSYN|kFlagACK gives "UP SYN ACK"; flags of 0 give "DN NONE".
std::string FlagsString(int flags) {
  std::string s = (flags & kFlagUp) ? "UP" : "DN";
  if (flags & kFlagSYN) s += " SYN";
  if (flags & kFlagFIN) s += " FIN";
  if (flags & kFlagACK) s += " ACK";
  if (flags & kFlagRST) s += " RST";
  if ((flags & (kFlagSYN | kFlagACK | kFlagFIN | kFlagRST)) == 0) s += " NONE";
  return s;
}

std::string TCPStateString(TCPState s) {
  static const char* const kNames[] = {"SYN_SENT",   "ESTABLISHED", "CLOSE_WAIT", "LAST_ACK",
                                       "FIN_WAIT_1", "FIN_WAIT_2",  "CLOSING",    "TIME_WAIT"};
  int v = static_cast<int>(s);
  return v >= 0 && v < 8 ? kNames[v] : "????";
}

Conn MakeConn(std::string_view src_ip, uint16_t src_port, std::string_view dst_ip, uint16_t dst_port) {
  return Conn{toIPv4(src_ip), src_port, toIPv4(dst_ip), dst_port};
}

// Returns the address in network byte order, 4 bytes for IPv4 text and 16 for IPv6; an empty
// string means the text was not an address.
std::string ParseIP(std::string_view text) {
  std::string t(text);
  unsigned char buf[16];
  if (inet_pton(AF_INET, t.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, t.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return "";
}

Result<int64_t> ParseDecimal(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Errorf("parsing %q: invalid syntax", std::string(text));
  uint64_t v = 0;
  bool range = false;
  for (char c : s) {
    if (c < '0' || c > '9') return Errorf("parsing %q: invalid syntax", std::string(text));
    // Past about 1.8e18 one more digit would exceed 2^63, so range is set and later digits are
    // checked only for syntax.
    if (v > (UINT64_MAX - 9) / 10) range = true;
    if (!range) v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  const uint64_t limit = uint64_t{1} << 63;
  // A negative value may reach 2^63 exactly: "-9223372036854775808" gives INT64_MIN, while the
  // largest positive is 2^63-1.
  if (range || (!neg && v >= limit) || (neg && v > limit)) return Errorf("parsing %q: value out of range", std::string(text));
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// Splits at the last colon: "[::1]:80" gives "::1" and "80", "::1:80" is refused, and an empty
// port passes here and fails later in ParseDecimal.
bool SplitHostPort(std::string_view hp, std::string* host, std::string* port) {
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = hp.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos || h.find('[') != std::string_view::npos ||
             h.find(']') != std::string_view::npos) {
    return false;  // an IPv6 host must be in brackets
  }
  *host = std::string(h);
  *port = std::string(hp.substr(colon + 1));
  return true;
}

Result<Conn> MakeConnFromConn(int fd) {
  sockaddr_storage local{}, remote{};
  socklen_t ll = sizeof local, rl = sizeof remote;
  // A failed call leaves an empty text, which the split checks below turn into an error.
  bool have_local = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) == 0;
  bool have_remote = ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rl) == 0;
  std::string ltext = have_local ? sockaddrText(local) : "", rtext = have_remote ? sockaddrText(remote) : "";
  std::string h, p;
  if (!SplitHostPort(ltext, &h, &p)) return Errorf("Unable to understand connection's LocalAddr: %v", ltext);
  if (!SplitHostPort(rtext, &h, &p)) return Errorf("Unable to understand connection's RemoteAddr: %v", rtext);
  std::string lip, rip;
  int64_t lport = 0, rport = 0;
  // endpointOf repeats the split and also parses the address and port.
  if (!endpointOf(ltext, &lip, &lport)) return Errorf("Unable to understand connection's LocalAddr: %v", ltext);
  if (!endpointOf(rtext, &rip, &rport)) return Errorf("Unable to understand connection's RemoteAddr: %v", rtext);
  // The peer becomes the source and this socket the destination, so the Conn reads peer -> local.
  return MakeConn(rip, static_cast<uint16_t>(rport), lip, static_cast<uint16_t>(lport));
}

// IPs go out as dotted text and ports as decimal, the forms MessageToConn parses back.
rpcutil::Message ConnToMessage(const Conn& c) {
  return {{"SrcIP", IPv4Text(c.SrcIP)},
          {"SrcPort", std::to_string(c.SrcPort)},
          {"DstIP", IPv4Text(c.DstIP)},
          {"DstPort", std::to_string(c.DstPort)}};
}

// A missing key leaves its port 0 or its address empty, which the checks below refuse; a malformed
// port returns ParseDecimal's error unchanged.
Result<Conn> MessageToConn(const rpcutil::Message& m) {
  auto get = [&](const char* key, bool* present) -> std::string {
    auto it = m.find(key);
    *present = it != m.end();
    return *present ? it->second : "";
  };
  bool has_src_ip, has_src_port, has_dst_ip, has_dst_port;
  std::string src_text = get("SrcIP", &has_src_ip);
  std::string src_ip = has_src_ip ? ParseIP(src_text) : "";
  int64_t src_port = 0, dst_port = 0;
  std::string sp = get("SrcPort", &has_src_port);
  if (has_src_port) {
    auto n = ParseDecimal(sp);
    if (!n.ok()) return n.error();
    src_port = *n;
  }
  std::string dst_text = get("DstIP", &has_dst_ip);
  std::string dst_ip = has_dst_ip ? ParseIP(dst_text) : "";
  std::string dp = get("DstPort", &has_dst_port);
  if (has_dst_port) {
    auto n = ParseDecimal(dp);
    if (!n.ok()) return n.error();
    dst_port = *n;
  }
  // The checks run in a fixed order, DstPort, SrcPort, SrcIP, DstIP, and only the first failure is
  // reported.
  if (dst_port < 1 || dst_port > 65535) return Errorf("invalid DstPort in MessageToConn: %d", dst_port);
  if (src_port < 1 || src_port > 65535) return Errorf("invalid SrcPort in MessageToConn: %d", src_port);
  if (src_ip.empty()) return Errorf("invalid SrcIP in MessageToConn: %s", src_text);
  if (dst_ip.empty()) return Errorf("invalidDstIP in MessageToConn: %s", dst_text);
  return MakeConn(src_ip, static_cast<uint16_t>(src_port), dst_ip, static_cast<uint16_t>(dst_port));
}

}  // namespace ostra::oltun

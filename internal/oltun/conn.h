// Conn: the IPv4 four-tuple that names one TCP connection in the NAT and the
// TCP proxy (a plain value and hash-map key), its text and RPC message
// forms, and the text forms of the NAT's segment Flags and TCPState.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/rpcutil/message.h"

namespace ostra::oltun {

using IPv4 = std::array<uint8_t, 4>;  // network byte order: [0] is the first dotted number

struct Conn {
  IPv4 SrcIP{};
  uint16_t SrcPort = 0;
  IPv4 DstIP{};
  uint16_t DstPort = 0;

  friend bool operator==(const Conn&, const Conn&) = default;
  // String gives "src:port -> dst:port", for example 100.64.1.2:50123 -> 100.64.7.9:22.
  std::string String() const;
};

// Flags describes one segment: bit 1 UP (else DN), 2 SYN, 4 ACK, 8 FIN, 16 RST.
enum Flags : int { kFlagUp = 1, kFlagSYN = 2, kFlagACK = 4, kFlagFIN = 8, kFlagRST = 16 };
// IPv4Text gives the dotted decimal form, for example 100.64.1.2.
std::string IPv4Text(const IPv4& ip);

// FlagsString gives "UP"/"DN" then " SYN", " FIN", " ACK", " RST" as set, or " NONE".
std::string FlagsString(int flags);

// TCPState is the NAT's view of a tracked connection.
enum class TCPState : int {
  SYN_SENT = 0,
  ESTABLISHED = 1,
  CLOSE_WAIT = 2,
  LAST_ACK = 3,
  FIN_WAIT_1 = 4,
  FIN_WAIT_2 = 5,
  CLOSING = 6,
  TIME_WAIT = 7,
};
// TCPStateString gives the state's name, "????" for any other value.
std::string TCPStateString(TCPState s);

// MakeConn takes each address as 4 bytes or as an IPv4-mapped 16-byte
// address; any other address leaves its field 0.0.0.0.
Conn MakeConn(std::string_view src_ip, uint16_t src_port, std::string_view dst_ip, uint16_t dst_port);
// MakeConnFromConn reads an accepted TCP socket: remote end -> local end.
Result<Conn> MakeConnFromConn(int fd);
// ConnToMessage gives exactly the keys SrcIP, SrcPort, DstIP, DstPort.
rpcutil::Message ConnToMessage(const Conn& c);
// MessageToConn parses those keys (others are ignored); ports are checked
// before addresses, the destination before the source.
Result<Conn> MessageToConn(const rpcutil::Message& m);

// The helpers of the parsers, exposed for tests: an IP address text (IPv4
// dotted decimal or IPv6) to 4 or 16 bytes ("" when it does not parse), a
// signed decimal integer, and "host:port" split as addresses print.
std::string ParseIP(std::string_view text);
Result<int64_t> ParseDecimal(std::string_view text);
bool SplitHostPort(std::string_view hostport, std::string* host, std::string* port);

}  // namespace ostra::oltun

template <>
struct std::hash<ostra::oltun::Conn> {
  size_t operator()(const ostra::oltun::Conn& c) const noexcept {
    uint64_t a = (uint64_t{c.SrcIP[0]} << 24 | uint64_t{c.SrcIP[1]} << 16 | uint64_t{c.SrcIP[2]} << 8 | c.SrcIP[3]) << 16 | c.SrcPort;
    uint64_t b = (uint64_t{c.DstIP[0]} << 24 | uint64_t{c.DstIP[1]} << 16 | uint64_t{c.DstIP[2]} << 8 | c.DstIP[3]) << 16 | c.DstPort;
    return std::hash<uint64_t>()(a * 0x9E3779B97F4A7C15ULL ^ b);
  }
};

// The kernel's table of TCP sockets, read over NETLINK_SOCK_DIAG: one socket
// by its exact four-tuple (a hash lookup in the kernel), or a dump of every
// socket of a family in some states (a walk of the whole table). Used to
// learn which user owns a socket: the configuration server's peers and the
// TUN service's SYNs and listeners.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "internal/base/error.h"

namespace ostra::sockdiag {

// An IPv4 address in network byte order: [0] is the first dotted number.
using IPv4Bytes = std::array<uint8_t, 4>;

// Socket is one row of the table. Addresses are 16 bytes as the kernel gives
// them: an IPv4 address in the first 4 (family AF_INET), or an IPv6 address.
struct Socket {
  uint8_t family = 0;  // AF_INET or AF_INET6
  uint8_t state = 0;   // TCP_ESTABLISHED, TCP_SYN_SENT, ... (netinet/tcp.h)
  uint32_t uid = 0;
  std::array<uint8_t, 16> src{}, dst{};  // local and remote address
  uint16_t sport = 0, dport = 0;         // local and remote port
};

// Lookup finds the TCP socket whose local end is src:sport and remote end
// dst:dport, in any state; an IPv6 socket connected through ::ffff:a.b.c.d is
// found under its IPv4 tuple. Empty when there is none.
Result<std::optional<Socket>> Lookup(const IPv4Bytes& src, uint16_t sport, const IPv4Bytes& dst, uint16_t dport);

// Dump lists the TCP sockets of one family (AF_INET or AF_INET6) whose state
// is in the mask (bit 1 << state).
Error Dump(uint8_t family, uint32_t states, std::vector<Socket>* out);

}  // namespace ostra::sockdiag

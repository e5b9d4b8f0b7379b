// The owners of a held SYN and of a listener, from the kernel's socket table
// (see sockdiag_linux.h).
#include "internal/oltun/sockdiag_linux.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cstring>
#include <vector>

#include "internal/base/format.h"
#include "internal/sockdiag/sockdiag.h"

namespace ostra::oltun {
namespace {

// toIPv4 reads an address of a row: IPv4, or IPv6 that is IPv4-mapped or the
// wildcard; false for any other IPv6 address. *any is set for a wildcard.
bool toIPv4(uint8_t family, const std::array<uint8_t, 16>& b, IPv4* out, bool* any) {
  *any = false;
  if (family == AF_INET) {
    std::memcpy(out->data(), b.data(), 4);
    *any = (*out == IPv4{});
    return true;
  }
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static const uint8_t kZero[16] = {};
  if (std::memcmp(b.data(), kZero, 16) == 0) {
    *out = IPv4{};
    *any = true;
    return true;
  }
  if (std::memcmp(b.data(), kMapped, 12) != 0) return false;
  std::memcpy(out->data(), b.data() + 12, 4);
  return true;
}

}  // namespace

std::string SessionOfUid(uint32_t uid) { return Sprintf("uid:%d", uid); }

Result<std::string> SockDiagLookup::SynOwner(const Conn& c) {
  // A tuple names at most one socket (IPv4, or IPv6 through ::ffff:a.b.c.d,
  // which the kernel keeps under its IPv4 tuple): a hash lookup in the kernel,
  // where a dump would walk the whole table for every new connection.
  auto found = sockdiag::Lookup(c.SrcIP, c.SrcPort, c.DstIP, c.DstPort);
  if (!found.ok()) return Errorf("netlink socket lookup: %w", found.error());
  if (!*found || (*found)->state != TCP_SYN_SENT) return NewError("error: found multiple PIDs for SYN packet");
  return SessionOfUid((*found)->uid);
}

Result<std::string> SockDiagLookup::ListenerOwner(const Conn& t) {
  // Asked for the tuple of the connection to come, the kernel answers with
  // the socket its SYN would reach: the listener it would pick (an exact
  // address before a wildcard, IPv4 before dual-stack IPv6, never an
  // IPv6-only one), found by hash.
  auto found = sockdiag::Lookup(t.DstIP, t.DstPort, t.SrcIP, t.SrcPort);
  if (!found.ok()) return Errorf("netlink socket lookup: %w", found.error());
  if (!*found) return Errorf("no socket listens on %s:%d", IPv4Text(t.DstIP), t.DstPort);
  if ((*found)->state == TCP_LISTEN) return SessionOfUid((*found)->uid);
  // An earlier connection of this very tuple still lingers (TIME_WAIT, most
  // often) and hides the listener from the lookup: walk the listeners.
  return listenerByDump(t.DstIP, t.DstPort);
}

Result<std::string> SockDiagLookup::listenerByDump(const IPv4& ip, uint16_t port) {
  std::vector<sockdiag::Socket> rows;
  for (uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
    if (Error err = sockdiag::Dump(family, 1u << TCP_LISTEN, &rows)) return Errorf("netlink socket dump: %w", err);
  }
  const sockdiag::Socket* found = nullptr;
  for (const auto& r : rows) {
    IPv4 local{};
    bool any = false;
    if (r.sport != port || !toIPv4(r.family, r.src, &local, &any) || !(local == ip || any)) continue;
    if (found && found->uid != r.uid) return Errorf("sockets of several users listen on port %d", port);
    found = &r;
  }
  if (!found) return Errorf("no socket listens on %s:%d", IPv4Text(ip), port);
  return SessionOfUid(found->uid);
}

}  // namespace ostra::oltun

// The owners of local TCP sockets, read from the kernel's socket table
// (internal/sockdiag): the user of a program's socket in SYN_SENT (the SYN the
// NAT holds) and the user of a listening socket (a TCP proxy's listener).
// Both IPv4 and IPv6 sockets count: a dual-stack program connects through
// ::ffff:a.b.c.d.
#pragma once

#include "internal/oltun/dispatcher.h"

namespace ostra::oltun {

class SockDiagLookup final : public OwnerLookup {
 public:
  // SynOwner looks the socket up by its exact tuple (a hash lookup in the
  // kernel, not a walk of the socket table) and fails with "error: found
  // multiple PIDs for SYN packet" unless it is there and in SYN_SENT.
  Result<std::string> SynOwner(const Conn& c) override;
  // ListenerOwner looks the translated tuple up as the kernel would for its
  // SYN, and so finds the very listener the connection will reach. When an
  // older socket of the same tuple answers instead, it walks the listeners
  // and matches the port and the address (or a wildcard address), refusing
  // a port where sockets of several users listen.
  Result<std::string> ListenerOwner(const Conn& t) override;

 private:
  Result<std::string> listenerByDump(const IPv4& ip, uint16_t port);
};

// SessionOfUid gives the session id of a user: "uid:<n>".
std::string SessionOfUid(uint32_t uid);

}  // namespace ostra::oltun

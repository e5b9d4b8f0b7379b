// The owner check of a loopback connection where the system names a socket's
// owner by process rather than by user (Windows): the process that owns the
// client end of the connection is looked up in the system's TCP table, and
// that process's user is compared with this process's user. The lookups are
// a narrow seam (OwnerLookup) so that the decision can be tested with a
// stand-in where the system's table names no owner (Wine reports pid 0).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/httpserver/http1.h"

namespace ostra::httpserver {

// TcpEndpoints names one accepted loopback connection from both ends:
// `peer` is the client's address (the local end of its socket), `local` the
// address it connected to. Addresses are dotted IPv4 texts.
struct TcpEndpoints {
  std::string peer_addr;
  uint16_t peer_port = 0;
  std::string local_addr;
  uint16_t local_port = 0;
};

// OwnerLookup is what the decision asks of the system.
struct OwnerLookup {
  // owner_pid returns the process owning the client end of the connection.
  std::function<Result<uint32_t>(const TcpEndpoints&)> owner_pid;
  // process_user returns the user (a SID text) a process runs as.
  std::function<Result<std::string>(uint32_t pid)> process_user;
  // own_user is the user this process runs as.
  std::string own_user;
};

// DecideLoopbackPeer admits a connection whose client process runs as
// lookup.own_user (key "user <SID>"); it refuses with 403 a connection of
// another user, and one whose owner cannot be established (no row, pid 0,
// a process that cannot be opened), logging why.
PeerVerdict DecideLoopbackPeer(const OwnerLookup& lookup, const TcpEndpoints& conn, const std::string& remote_addr);

}  // namespace ostra::httpserver

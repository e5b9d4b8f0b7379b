// The Windows lookups of the loopback owner check: the owning process of a
// connection from GetExtendedTcpTable, and a process's user from its token.
#pragma once

#include "internal/httpserver/peer_owner.h"

namespace ostra::httpserver {

// SystemOwnerLookup returns the system's lookups, with own_user read from
// this process's token; fails when that token cannot be read.
Result<OwnerLookup> SystemOwnerLookup();

// CheckLoopbackPeer is a PeerCheck for HTTPServer::SetPeerCheck built on
// `lookup`: it reads the accepted socket's own address and decides with
// DecideLoopbackPeer.
PeerCheck CheckLoopbackPeer(OwnerLookup lookup);

}  // namespace ostra::httpserver

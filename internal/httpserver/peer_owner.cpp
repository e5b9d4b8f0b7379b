// The decision of the loopback owner check (see peer_owner.h); it touches no
// system call, the lookups come in through OwnerLookup.
#include "internal/httpserver/peer_owner.h"

#include "internal/base/format.h"

namespace ostra::httpserver {

namespace {

PeerVerdict refuseUnknown(const std::string& remote_addr, const std::string& why) {
  PeerVerdict v;
  v.refuse_status = 403;
  v.refuse_body = "forbidden: unknown peer\n";
  v.log = Sprintf("refused connection from %s: %s", remote_addr, why);
  return v;
}

}  // namespace

PeerVerdict DecideLoopbackPeer(const OwnerLookup& lookup, const TcpEndpoints& conn, const std::string& remote_addr) {
  if (lookup.own_user.empty()) return refuseUnknown(remote_addr, "own user unknown");
  Result<uint32_t> pid = lookup.owner_pid(conn);
  if (!pid.ok()) return refuseUnknown(remote_addr, pid.error().Text());
  // Pid 0 is the system's idle process: no program owns such a socket, the
  // table simply names no owner.
  if (*pid == 0) return refuseUnknown(remote_addr, "the connection's owner process is unknown");
  Result<std::string> user = lookup.process_user(*pid);
  if (!user.ok()) return refuseUnknown(remote_addr, Sprintf("user of process %d: %v", *pid, user.error()));
  PeerVerdict v;
  v.key = "user " + *user;
  if (*user != lookup.own_user) {
    v.refuse_status = 403;
    v.refuse_body = "forbidden: connection from another user\n";
    v.log = Sprintf("refused connection from %s: connection of user %s (process %d)", remote_addr, *user, *pid);
  }
  return v;
}

}  // namespace ostra::httpserver

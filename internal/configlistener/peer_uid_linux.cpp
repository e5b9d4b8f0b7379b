// LoopbackPeerUID through the kernel's socket table: one exact lookup of the
// client's socket by its four-tuple; the answer carries the socket's uid.
#include <arpa/inet.h>

#include "internal/base/format.h"
#include "internal/configlistener/peer_uid.h"
#include "internal/sockdiag/sockdiag.h"

namespace ostra::configlistener {

Result<uid_t> LoopbackPeerUID(const std::string& peer_addr, uint16_t peer_port, const std::string& local_addr,
                              uint16_t local_port) {
  sockdiag::IPv4Bytes peer{}, local{};
  if (inet_pton(AF_INET, peer_addr.c_str(), peer.data()) != 1 ||
      inet_pton(AF_INET, local_addr.c_str(), local.data()) != 1) {
    return Errorf("peer lookup: not an IPv4 address pair: %s %s", peer_addr, local_addr);
  }
  auto found = sockdiag::Lookup(peer, peer_port, local, local_port);
  if (!found.ok()) return Errorf("peer lookup: %w", found.error());
  if (!*found) return NewError("peer lookup: no such connection");
  return static_cast<uid_t>((*found)->uid);
}

}  // namespace ostra::configlistener

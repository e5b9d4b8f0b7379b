// Peer verification: whether the executable of a process carries a valid
// signature of the expected signer under the expected root, and the
// process's session id. Linux layer in peerverify_linux.cpp.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace ostra::rpcutil {

// PeerProcess identifies the process at the other end of a socket, as the
// kernel reported it when the socket was connected.
struct PeerProcess {
  int pid = 0;
  unsigned uid = 0;
  int pidfd = -1;  // SO_PEERPIDFD when the kernel has it (guards against pid reuse), else -1
};

// verifyPeer checks the executable of the peer process.
Error verifyPeer(const PeerProcess& peer);
// verifyOwnProcess checks this process's own executable; the answer is
// computed once per process.
Error verifyOwnProcess();
// SessionIdOfUid returns the session id text for a uid: "uid:<n>".
std::string SessionIdOfUid(unsigned uid);

}  // namespace ostra::rpcutil

// The file through which a root-owned listener names its process and
// executable, so that clients of other users (who may not open a root
// process's /proc entries) can still check its signature.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/rpcutil/peerverify.h"

namespace ostra::rpcutil {

// PublishedPathFor returns the file beside a socket path: "<socket>.owner".
std::string PublishedPathFor(const std::string& socket_path);
// PublishListenerProcess writes "<pid>\n<executable path>\n" to the file,
// mode 0644, replacing it atomically.
Error PublishListenerProcess(const std::string& file);
// VerifyPublishedListener checks the root listener `peer` through the file:
// the file and its directory must be root's and writable by no one else, and
// name the pid the kernel reported; the named executable is then verified.
// `first` is the error of the direct check, reported when no file exists.
Error VerifyPublishedListener(const std::string& file, const PeerProcess& peer, const Error& first);

}  // namespace ostra::rpcutil

// RemoveTunAdapter: deletes the "oltun" network interface with one
// rtnetlink RTM_DELLINK request.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/format.h"
#include "internal/base/oserror.h"
#include "internal/logutil/logger.h"
#include "internal/winsvc/service.h"

namespace ostra::winsvc {
namespace {

constexpr const char* kAdapterName = "oltun";

// Opens a route netlink socket, sends one RTM_DELLINK for the interface index with an
// acknowledgement requested, and reads one reply; the kernel answers with an NLMSG_ERROR message
// whose error field is zero on success.
Error deleteLink(unsigned index) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return Errorf("netlink socket: %s", MakeError<SyscallError>(errno));
  struct {
    nlmsghdr nlh;
    ifinfomsg ifi;
  } req{};
  // The request is zero-initialised, so only these fields are set; the length covers the header
  // and the ifinfomsg together.
  req.nlh.nlmsg_len = sizeof req;
  req.nlh.nlmsg_type = RTM_DELLINK;
  req.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  req.nlh.nlmsg_seq = 1;
  req.ifi.ifi_family = AF_UNSPEC;
  req.ifi.ifi_index = static_cast<int>(index);
  // A zero nl_pid addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    int e = errno;
    ::close(fd);
    return Errorf("netlink send: %s", MakeError<SyscallError>(e));
  }
  alignas(nlmsghdr) char buf[4096];
  ssize_t n;
  do {
    n = ::recv(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  // errno is saved before close, which may overwrite it.
  int e = errno;
  ::close(fd);
  if (n < 0) return Errorf("netlink receive: %s", MakeError<SyscallError>(e));
  const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
  // Both the received byte count and the header's own length must cover an nlmsgerr before it is
  // read; a short or different reply is reported as unexpected.
  if (static_cast<size_t>(n) >= NLMSG_LENGTH(sizeof(nlmsgerr)) && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) &&
      h->nlmsg_type == NLMSG_ERROR) {
    int code = static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
    // The kernel gives a negative errno, so -code yields the positive value, e.g. -EPERM becomes
    // EPERM.
    if (code != 0) return Errorf("delete link %s: %s", kAdapterName, MakeError<SyscallError>(-code));
    return {};
  }
  return NewError("netlink: unexpected answer");
}

}  // namespace

Error RemoveTunAdapter() {
  // A zero index means no interface has this name.
  unsigned index = if_nametoindex(kAdapterName);
  if (index == 0) {
    const int e = errno;
    logutil::StdLogger()->Printf("Cannot find adapter, continuing: %v",
                                 Errorf("interface %s: %s", kAdapterName, MakeError<SyscallError>(e)));
    return {};
  }
  if (Error err = deleteLink(index)) return Errorf("Cannot delete adapter: %w", err);
  return {};
}

}  // namespace ostra::winsvc

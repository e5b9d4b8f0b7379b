// LoopbackPeerUID through NETLINK_SOCK_DIAG: one exact inet_diag lookup of
// the client's socket by its four-tuple; the answer carries the socket's uid.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/format.h"
#include "internal/base/oserror.h"
#include "internal/configlistener/peer_uid.h"

namespace ostra::configlistener {

Result<uid_t> LoopbackPeerUID(const std::string& peer_addr, uint16_t peer_port, const std::string& local_addr,
                              uint16_t local_port) {
  in_addr peer{}, local{};
  if (inet_pton(AF_INET, peer_addr.c_str(), &peer) != 1 || inet_pton(AF_INET, local_addr.c_str(), &local) != 1) {
    return Errorf("peer lookup: not an IPv4 address pair: %s %s", peer_addr, local_addr);
  }
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return Errorf("peer lookup: socket: %s", MakeError<SyscallError>(errno));
  struct Request {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(peer_port);
  msg.req.id.idiag_dport = htons(local_port);
  msg.req.id.idiag_src[0] = peer.s_addr;
  msg.req.id.idiag_dst[0] = local.s_addr;
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    int e = errno;
    ::close(fd);
    return Errorf("peer lookup: send: %s", MakeError<SyscallError>(e));
  }
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  int recv_errno = errno;
  ::close(fd);
  if (n < 0) return Errorf("peer lookup: receive: %s", MakeError<SyscallError>(recv_errno));
  // Walk the answer's messages (written out: the NLMSG_OK macro mixes signed and unsigned lengths).
  size_t left = static_cast<size_t>(n);
  const char* p = buf;
  while (left >= sizeof(nlmsghdr)) {
    const auto* h = reinterpret_cast<const nlmsghdr*>(p);
    if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > left) break;
    if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
      const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      if (err->error == -ENOENT) return NewError("peer lookup: no such connection");
      return Errorf("peer lookup: %s", MakeError<SyscallError>(-err->error));
    }
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      return static_cast<uid_t>(d->idiag_uid);
    }
    const size_t step = NLMSG_ALIGN(h->nlmsg_len);
    if (step >= left) break;
    p += step;
    left -= step;
  }
  return NewError("peer lookup: no answer from the kernel");
}

}  // namespace ostra::configlistener

// Lookup and Dump over a NETLINK_SOCK_DIAG socket (see sockdiag.h).
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "internal/base/format.h"
#include "internal/base/oserror.h"
#include "internal/sockdiag/sockdiag.h"

namespace ostra::sockdiag {
namespace {

// NetlinkSocket is a thread's socket to the kernel's socket table, kept
// between requests: the TUN service asks once or twice per new connection,
// and opening a netlink socket each time cost more than the lookup. A
// request that fails in any way drops the socket, so that no part of an
// unread answer can reach the next request; answers are matched to their
// request by sequence number as well.
class NetlinkSocket {
 public:
  ~NetlinkSocket() { Drop(); }
  // Get opens the socket if the thread has none; -1 with errno on failure.
  int Get() {
    if (fd_ < 0) fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    return fd_;
  }
  void Drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  uint32_t NextSeq() { return ++seq_; }

 private:
  int fd_ = -1;
  uint32_t seq_ = 0;
};

thread_local NetlinkSocket threadSocket;

Socket rowOf(const inet_diag_msg& m) {
  Socket s;
  s.family = m.idiag_family;
  s.state = m.idiag_state;
  s.uid = m.idiag_uid;
  std::memcpy(s.src.data(), m.id.idiag_src, 16);
  std::memcpy(s.dst.data(), m.id.idiag_dst, 16);
  s.sport = ntohs(m.id.idiag_sport);
  s.dport = ntohs(m.id.idiag_dport);
  return s;
}

// exchangeOn sends one inet_diag request with sequence number seq on fd and
// reads its answer (see exchange), skipping messages of other requests.
Error exchangeOn(int fd, uint32_t seq, const inet_diag_req_v2& req, bool dump,
                 const std::function<void(const Socket&)>& row) {
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
  msg.nlh.nlmsg_seq = seq;
  msg.req = req;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return Errorf("send: %s", MakeError<SyscallError>(errno));
  }
  std::vector<char> buf(dump ? 64 * 1024 : 8 * 1024);
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("receive: %s", MakeError<SyscallError>(errno));
    }
    // Walk the answer's messages (written out: the NLMSG_OK macro mixes
    // signed and unsigned lengths).
    const size_t total = static_cast<size_t>(n);
    size_t off = 0;
    bool ours = false;
    while (off + sizeof(nlmsghdr) <= total) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buf.data() + off);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > total - off) break;
      off += NLMSG_ALIGN(h->nlmsg_len);
      if (h->nlmsg_seq != seq) continue;  // left over from an earlier request
      ours = true;
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        int e = EIO;
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) e = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        return MakeError<SyscallError>(e);
      }
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        row(rowOf(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h))));
        if (!dump) return {};
      }
    }
    if (off == 0) return NewError("malformed answer from the kernel");
    if (!dump && ours) return {};  // one datagram answers a single request
  }
}

// exchange sends one inet_diag request on the thread's socket and hands
// every row of the answer to `row`; it returns once the answer is complete:
// NLMSG_DONE for a dump, the first datagram otherwise. A kernel error comes
// back as a SyscallError. A single request whose socket is not found (ENOENT)
// has been answered in full; any other error drops the socket.
Error exchange(const inet_diag_req_v2& req, bool dump, const std::function<void(const Socket&)>& row) {
  NetlinkSocket& s = threadSocket;
  const int fd = s.Get();
  if (fd < 0) return Errorf("socket: %s", MakeError<SyscallError>(errno));
  Error err = exchangeOn(fd, s.NextSeq(), req, dump, row);
  if (err) {
    auto* sys = As<SyscallError>(err);
    if (dump || !sys || sys->errnum != ENOENT) s.Drop();
  }
  return err;
}

}  // namespace

Result<std::optional<Socket>> Lookup(const IPv4Bytes& src, uint16_t sport, const IPv4Bytes& dst, uint16_t dport) {
  inet_diag_req_v2 req{};
  req.sdiag_family = AF_INET;
  req.sdiag_protocol = IPPROTO_TCP;
  req.idiag_states = ~0u;
  req.id.idiag_sport = htons(sport);
  req.id.idiag_dport = htons(dport);
  std::memcpy(req.id.idiag_src, src.data(), 4);
  std::memcpy(req.id.idiag_dst, dst.data(), 4);
  req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  std::optional<Socket> found;
  Error err = exchange(req, false, [&](const Socket& s) { found = s; });
  if (err) {
    auto* sys = As<SyscallError>(err);
    if (sys && sys->errnum == ENOENT) return std::optional<Socket>();
    return err;
  }
  if (!found) return NewError("no answer from the kernel");
  return found;
}

Error Dump(uint8_t family, uint32_t states, std::vector<Socket>* out) {
  inet_diag_req_v2 req{};
  req.sdiag_family = family;
  req.sdiag_protocol = IPPROTO_TCP;
  req.idiag_states = states;
  return exchange(req, true, [out](const Socket& s) { out->push_back(s); });
}

}  // namespace ostra::sockdiag

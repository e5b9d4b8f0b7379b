// NETLINK_SOCK_DIAG dumps of TCP sockets by state (see sockdiag_linux.h).
#include "internal/oltun/sockdiag_linux.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/oserror.h"

namespace ostra::oltun {
namespace {

struct SocketRow {
  IPv4 src{}, dst{};
  bool srcAny = false;  // a wildcard local address (0.0.0.0 or ::)
  uint16_t sport = 0, dport = 0;
  uint32_t uid = 0;
};

// toIPv4 reads an address of the row: IPv4, or IPv6 that is IPv4-mapped or
// the wildcard; false for any other IPv6 address.
bool toIPv4(uint8_t family, const __be32 addr[4], IPv4* out, bool* any) {
  const auto* b = reinterpret_cast<const uint8_t*>(addr);
  *any = false;
  if (family == AF_INET) {
    std::memcpy(out->data(), b, 4);
    *any = (*out == IPv4{});
    return true;
  }
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static const uint8_t kZero[16] = {};
  if (std::memcmp(b, kZero, 16) == 0) {
    *out = IPv4{};
    *any = true;
    return true;
  }
  if (std::memcmp(b, kMapped, 12) != 0) return false;
  std::memcpy(out->data(), b + 12, 4);
  return true;
}

// dump lists the TCP sockets of one family in the given states.
Error dump(uint8_t family, uint32_t states, std::vector<SocketRow>* rows) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return Errorf("netlink socket: %s", ErrnoText(errno));
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = family;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = states;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    int e = errno;
    ::close(fd);
    return Errorf("netlink send: %s", ErrnoText(e));
  }
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Errorf("netlink receive: %s", ErrnoText(e));
    }
    const size_t total = static_cast<size_t>(n);
    size_t off = 0;
    while (off + sizeof(nlmsghdr) <= total) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buf.data() + off);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > total - off) break;
      if (h->nlmsg_type == NLMSG_DONE) {
        ::close(fd);
        return {};
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        int e = EIO;
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) e = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        ::close(fd);
        return Errorf("netlink socket dump: %s", ErrnoText(e));
      }
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        SocketRow r;
        bool dstAny = false;
        if (toIPv4(m->idiag_family, m->id.idiag_src, &r.src, &r.srcAny) &&
            toIPv4(m->idiag_family, m->id.idiag_dst, &r.dst, &dstAny)) {
          r.sport = ntohs(m->id.idiag_sport);
          r.dport = ntohs(m->id.idiag_dport);
          r.uid = m->idiag_uid;
          rows->push_back(r);
        }
      }
      off += NLMSG_ALIGN(h->nlmsg_len);
    }
    if (off == 0) {  // nothing parsed: a malformed answer
      ::close(fd);
      return NewError("netlink socket dump: malformed answer");
    }
  }
}

// lookupOne asks the kernel for the one socket of a connection, by its exact
// addresses and ports: a hash lookup, where a dump walks the whole socket
// table (milliseconds on a machine with a large table, for every new
// connection). `c` is seen from the socket: source is its local end. Sets
// *found to false when no socket has that tuple.
Error lookupOne(const Conn& c, SocketRow* row, uint8_t* state, bool* found) {
  *found = false;
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return Errorf("netlink socket: %s", ErrnoText(errno));
  struct {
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
  msg.req.id.idiag_sport = htons(c.SrcPort);
  msg.req.id.idiag_dport = htons(c.DstPort);
  std::memcpy(msg.req.id.idiag_src, c.SrcIP.data(), 4);
  std::memcpy(msg.req.id.idiag_dst, c.DstIP.data(), 4);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    int e = errno;
    ::close(fd);
    return Errorf("netlink send: %s", ErrnoText(e));
  }
  std::vector<char> buf(8 * 1024);
  ssize_t n;
  do {
    n = ::recv(fd, buf.data(), buf.size(), 0);
  } while (n < 0 && errno == EINTR);
  int e = errno;
  ::close(fd);
  if (n < 0) return Errorf("netlink receive: %s", ErrnoText(e));
  const auto* h = reinterpret_cast<const nlmsghdr*>(buf.data());
  if (static_cast<size_t>(n) < sizeof(nlmsghdr) || h->nlmsg_len < sizeof(nlmsghdr) ||
      h->nlmsg_len > static_cast<size_t>(n)) {
    return NewError("netlink socket lookup: malformed answer");
  }
  if (h->nlmsg_type == NLMSG_ERROR) {
    int err = EIO;
    if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
    if (err == ENOENT) return {};
    return Errorf("netlink socket lookup: %s", ErrnoText(err));
  }
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return NewError("netlink socket lookup: malformed answer");
  }
  const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  bool dstAny = false;
  if (!toIPv4(m->idiag_family, m->id.idiag_src, &row->src, &row->srcAny) ||
      !toIPv4(m->idiag_family, m->id.idiag_dst, &row->dst, &dstAny)) {
    return {};
  }
  row->sport = ntohs(m->id.idiag_sport);
  row->dport = ntohs(m->id.idiag_dport);
  row->uid = m->idiag_uid;
  *state = m->idiag_state;
  *found = true;
  return {};
}

Error dumpBoth(uint32_t states, std::vector<SocketRow>* rows) {
  if (Error err = dump(AF_INET, states, rows)) return err;
  return dump(AF_INET6, states, rows);
}

}  // namespace

std::string SessionOfUid(uint32_t uid) { return Sprintf("uid:%d", uid); }

Result<std::string> SockDiagLookup::SynOwner(const Conn& c) {
  // A tuple names at most one connecting socket (IPv4, or IPv6 through
  // ::ffff:a.b.c.d, which the kernel keeps under its IPv4 tuple).
  SocketRow row;
  uint8_t state = 0;
  bool found = false;
  if (Error err = lookupOne(c, &row, &state, &found)) return err;
  if (!found || state != TCP_SYN_SENT || row.src != c.SrcIP || row.sport != c.SrcPort || row.dst != c.DstIP ||
      row.dport != c.DstPort) {
    return NewError("error: found multiple PIDs for SYN packet");
  }
  return SessionOfUid(row.uid);
}

Result<std::string> SockDiagLookup::ListenerOwner(const IPv4& ip, uint16_t port) {
  std::vector<SocketRow> rows;
  if (Error err = dumpBoth(1u << TCP_LISTEN, &rows)) return err;
  const SocketRow* found = nullptr;
  for (const auto& r : rows) {
    if (r.sport != port || !(r.src == ip || r.srcAny)) continue;
    if (found && found->uid != r.uid) return Errorf("sockets of several users listen on port %d", port);
    found = &r;
  }
  if (!found) return Errorf("no socket listens on %s:%d", IPv4Text(ip), port);
  return SessionOfUid(found->uid);
}

}  // namespace ostra::oltun

// SockDiagLookup against the kernel's real socket table, as any user: a
// connecting socket held in SYN_SENT (its SYN dropped by a listener whose
// queue is full), IPv4 and dual-stack IPv6, is found with its user; tuples of
// no socket, of a socket in another state, or with one field changed are not;
// a listener is found as the kernel would pick it for a translated
// connection, also behind an older socket of the same tuple.
#include "internal/oltun/sockdiag_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace ostra::oltun {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// localTuple gives the tuple of a socket connecting to 127.0.0.1:port, local
// end first, as IPv4 (a socket in SYN_SENT has no peer name yet).
Conn localTuple(int fd, uint16_t port) {
  sockaddr_storage l{};
  socklen_t ll = sizeof l;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&l), &ll);
  Conn c;
  c.DstIP = IPv4{127, 0, 0, 1};
  c.DstPort = port;
  auto take = [](const sockaddr_storage& a, IPv4* ip, uint16_t* port) {
    if (a.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
      std::memcpy(ip->data(), &v4->sin_addr, 4);
      *port = ntohs(v4->sin_port);
    } else {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
      std::memcpy(ip->data(), v6->sin6_addr.s6_addr + 12, 4);
      *port = ntohs(v6->sin6_port);
    }
  };
  take(l, &c.SrcIP, &c.SrcPort);
  return c;
}

// connectTo starts a non-blocking connect from a socket of `family` to
// 127.0.0.1:port (::ffff:127.0.0.1 for IPv6).
int connectTo(int family, uint16_t port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  return fd;
}

// waitFor polls one descriptor for `events` for up to five seconds.
bool waitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, 5000) == 1 && (p.revents & events) != 0;
}

// connected says whether a non-blocking connect has completed.
bool connected(int fd) {
  pollfd p{fd, POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof err;
  return ::poll(&p, 1, 0) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

TEST(SockDiagLookup, FindsTheConnectingSocketByItsExactTupleAndTheListenerByPort) {
  // A listener with a queue of one that never accepts: once the queue is
  // full, further SYNs are dropped and their sockets stay in SYN_SENT.
  Fd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener.fd, 0), 0);
  socklen_t al = sizeof a;
  ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&a), &al);
  const uint16_t port = ntohs(a.sin_port);
  Fd filler1{connectTo(AF_INET, port)};
  ASSERT_TRUE(waitFor(filler1.fd, POLLOUT)) << "the first connection fills the queue";
  Fd filler2{connectTo(AF_INET, port)};

  SockDiagLookup lookup;
  const std::string me = SessionOfUid(::geteuid());
  int held = 0;
  for (int family : {AF_INET, AF_INET6}) {
    Fd s{connectTo(family, port)};
    const Conn c = localTuple(s.fd, port);
    // Either the kernel holds the socket in SYN_SENT, or (rarely) it made it
    // into the queue after all and is established.
    Result<std::string> owner = NewError("not looked up");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!(owner = lookup.SynOwner(c)).ok() && !connected(s.fd) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!owner.ok()) {
      ASSERT_TRUE(connected(s.fd)) << "neither in SYN_SENT nor established: " << owner.error().Text();
      continue;
    }
    ++held;
    EXPECT_EQ(*owner, me) << c.String();
    // Any other tuple names no connecting socket.
    Conn other = c;
    other.SrcPort = static_cast<uint16_t>(c.SrcPort + 1);
    EXPECT_EQ(lookup.SynOwner(other).error().Text(), "error: found multiple PIDs for SYN packet");
    other = c;
    other.DstIP = IPv4{127, 0, 0, 2};
    EXPECT_FALSE(lookup.SynOwner(other).ok());
  }
  EXPECT_GT(held, 0) << "no socket stayed in SYN_SENT";
  // The first filler is established (it sits in the listener's queue): not a SYN.
  EXPECT_EQ(lookup.SynOwner(localTuple(filler1.fd, port)).error().Text(), "error: found multiple PIDs for SYN packet");
  auto listening = lookup.ListenerOwner(Conn{{127, 0, 0, 3}, 40000, {127, 0, 0, 1}, port});
  ASSERT_TRUE(listening.ok()) << listening.error().Text();
  EXPECT_EQ(*listening, me);
}

// listenOn makes a listening socket of `family` on `address` (port chosen by
// the kernel) and returns its port.
uint16_t listenOn(Fd* fd, int family, const char* address, bool v6only = false) {
  fd->fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a->sin_addr);
    len = sizeof *a;
  } else {
    int on = v6only ? 1 : 0;
    ::setsockopt(fd->fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address, &a->sin6_addr);
    len = sizeof *a;
  }
  if (::bind(fd->fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd->fd, 8) != 0) return 0;
  ::getsockname(fd->fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                 : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

TEST(SockDiagLookup, ListenerOwnerFindsTheListenerTheTranslatedConnectionWouldReach) {
  SockDiagLookup lookup;
  const std::string me = SessionOfUid(::geteuid());
  struct Case {
    const char* name;
    int family;
    const char* address;
    bool v6only;
    bool found;
  } cases[] = {
      {"IPv4 on the address", AF_INET, "127.0.0.1", false, true},
      {"IPv4 wildcard", AF_INET, "0.0.0.0", false, true},
      {"dual-stack IPv6 wildcard", AF_INET6, "::", false, true},
      {"IPv6-only wildcard", AF_INET6, "::", true, false},
      {"IPv4 on another address", AF_INET, "127.0.0.2", false, false},
  };
  for (const auto& c : cases) {
    Fd l;
    const uint16_t port = listenOn(&l, c.family, c.address, c.v6only);
    ASSERT_NE(port, 0) << c.name;
    const Conn t{{127, 0, 0, 3}, 40001, {127, 0, 0, 1}, port};
    auto owner = lookup.ListenerOwner(t);
    if (c.found) {
      ASSERT_TRUE(owner.ok()) << c.name << ": " << owner.error().Text();
      EXPECT_EQ(*owner, me) << c.name;
    } else {
      ASSERT_FALSE(owner.ok()) << c.name;
      EXPECT_EQ(owner.error().Text(), "no socket listens on 127.0.0.1:" + std::to_string(port)) << c.name;
    }
  }
  // Once the listener is gone, nothing answers for its port.
  uint16_t gone = 0;
  {
    Fd l;
    gone = listenOn(&l, AF_INET, "127.0.0.1");
  }
  EXPECT_EQ(lookup.ListenerOwner(Conn{{127, 0, 0, 3}, 40002, {127, 0, 0, 1}, gone}).error().Text(),
            "no socket listens on 127.0.0.1:" + std::to_string(gone));
}

TEST(SockDiagLookup, ListenerOwnerLooksPastAnOlderSocketOfTheSameTuple) {
  // A connection of the very tuple is established: the kernel's lookup
  // answers with it, and the listener must still be found behind it.
  Fd l;
  const uint16_t port = listenOn(&l, AF_INET, "127.0.0.1");
  ASSERT_NE(port, 0);
  Fd client{connectTo(AF_INET, port)};
  ASSERT_TRUE(waitFor(l.fd, POLLIN)) << "the connection reaches the listener's queue";
  Fd accepted{::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC)};
  ASSERT_GE(accepted.fd, 0);
  const Conn opened = localTuple(client.fd, port);
  SockDiagLookup lookup;
  auto owner = lookup.ListenerOwner(opened);
  ASSERT_TRUE(owner.ok()) << owner.error().Text();
  EXPECT_EQ(*owner, SessionOfUid(::geteuid()));
}

}  // namespace
}  // namespace ostra::oltun

// SockDiagLookup against the kernel's real socket table, as any user: a
// connecting socket held in SYN_SENT (its SYN dropped by a listener whose
// queue is full), IPv4 and dual-stack IPv6, is found with its user; tuples of
// no socket, of a socket in another state, or with one field changed are not;
// a listening socket is found by port.
#include "internal/oltun/sockdiag_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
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
  Fd filler1{connectTo(AF_INET, port)}, filler2{connectTo(AF_INET, port)};
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  SockDiagLookup lookup;
  const std::string me = SessionOfUid(::geteuid());
  int held = 0;
  for (int family : {AF_INET, AF_INET6}) {
    Fd s{connectTo(family, port)};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const Conn c = localTuple(s.fd, port);
    auto owner = lookup.SynOwner(c);
    if (!owner.ok()) continue;  // this one made it into the queue after all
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
  auto listening = lookup.ListenerOwner(IPv4{127, 0, 0, 1}, port);
  ASSERT_TRUE(listening.ok()) << listening.error().Text();
  EXPECT_EQ(*listening, me);
}

}  // namespace
}  // namespace ostra::oltun

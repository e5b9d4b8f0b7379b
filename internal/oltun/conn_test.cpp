// Conn's text and message forms, MakeConn's address forms, MakeConnFromConn on
// real sockets, and the text forms of Flags and TCPState.
#include "internal/oltun/conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <unordered_map>

namespace ostra::oltun {
namespace {

// C takes its fields in Conn's order, source IP and port then destination IP and port, so each
// case reads like String's output.
Conn C(IPv4 s, uint16_t sp, IPv4 d, uint16_t dp) { return Conn{s, sp, d, dp}; }
// Each value from 0 to 255 becomes one byte, the raw form MakeConn takes for an address.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(Conn, TextFormsOfConnFlagsAndState) {
  EXPECT_EQ(C({100, 64, 1, 2}, 50123, {100, 64, 7, 9}, 22).String(), "100.64.1.2:50123 -> 100.64.7.9:22");
  EXPECT_EQ(Conn{}.String(), "0.0.0.0:0 -> 0.0.0.0:0");
  // Names follow a fixed order, SYN, FIN, ACK, RST, whatever the bit order. For example, 13 is
  // 1+4+8, so UP then FIN and ACK; 0 has only the direction, so DN NONE.
  struct {
    int flags;
    const char* text;
  } flags[] = {{0, "DN NONE"}, {1, "UP NONE"}, {6, "DN SYN ACK"}, {13, "UP FIN ACK"}, {20, "DN ACK RST"},
               {31, "UP SYN FIN ACK RST"}, {2, "DN SYN"}};
  for (const auto& f : flags) EXPECT_EQ(FlagsString(f.flags), f.text) << f.flags;
  const char* names[] = {"SYN_SENT", "ESTABLISHED", "CLOSE_WAIT", "LAST_ACK", "FIN_WAIT_1", "FIN_WAIT_2", "CLOSING",
                         "TIME_WAIT"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(TCPStateString(static_cast<TCPState>(i)), names[i]);
  EXPECT_EQ(TCPStateString(static_cast<TCPState>(8)), "????");
  EXPECT_EQ(TCPStateString(static_cast<TCPState>(-1)), "????");
}

TEST(Conn, MakeConnTakesFourByteAndMappedAddressesOnly) {
  // mapped is ten zero bytes, two 255 bytes and then the IPv4 address, which MakeConn keeps as
  // 10.1.2.3.
  std::string v4 = B({100, 64, 1, 3}), mapped = B({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 10, 1, 2, 3});
  std::string v6 = B({0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  EXPECT_EQ(MakeConn(v4, 1, mapped, 2), C({100, 64, 1, 3}, 1, {10, 1, 2, 3}, 2));
  EXPECT_EQ(MakeConn(v6, 5, B({1, 2, 3}), 6), C({0, 0, 0, 0}, 5, {0, 0, 0, 0}, 6));
  // Uses the std::hash specialization and the defaulted ==. The swapped tuple is a different key,
  // so each direction needs its own entry.
  std::unordered_map<Conn, int> table{{C({1, 2, 3, 4}, 5, {6, 7, 8, 9}, 10), 1}};
  EXPECT_EQ(table.count(C({1, 2, 3, 4}, 5, {6, 7, 8, 9}, 10)), 1u);
  EXPECT_EQ(table.count(C({6, 7, 8, 9}, 10, {1, 2, 3, 4}, 5)), 0u);
}

TEST(Conn, MessageRoundTripAndErrorsInTheirOrder) {
  Conn c = C({100, 64, 1, 3}, 65535, {100, 64, 1, 2}, 1);
  rpcutil::Message m = ConnToMessage(c);
  EXPECT_EQ(m, (rpcutil::Message{{"SrcIP", "100.64.1.3"}, {"SrcPort", "65535"}, {"DstIP", "100.64.1.2"}, {"DstPort", "1"}}));
  // Unknown keys are ignored, so the round trip still gives c back.
  m["Extra"] = "ignored";
  auto back = MessageToConn(m);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, c);

  using M = rpcutil::Message;
  M good{{"SrcIP", "1.2.3.4"}, {"SrcPort", "10"}, {"DstIP", "5.6.7.8"}, {"DstPort", "20"}};
  // with copies good, overwrites the named keys and then erases the dropped ones, so each case
  // differs only in what it names.
  auto with = [&](std::initializer_list<std::pair<const char*, const char*>> changes, std::vector<const char*> drop = {}) {
    M m = good;
    for (auto& [k, v] : changes) m[k] = v;
    for (auto* k : drop) m.erase(k);
    return m;
  };
  struct Case {
    M in;
    std::string error;  // "" for success
    Conn want;
  } cases[] = {
      {with({{"SrcPort", "0"}}), "invalid SrcPort in MessageToConn: 0", {}},
      {with({{"DstPort", "65536"}}), "invalid DstPort in MessageToConn: 65536", {}},
      {with({{"SrcPort", "-1"}, {"DstPort", "0"}}), "invalid DstPort in MessageToConn: 0", {}},
      {with({{"SrcPort", "abc"}, {"DstPort", "x"}, {"SrcIP", "?"}}), "parsing \"abc\": invalid syntax", {}},
      {with({{"DstPort", "99999999999999999999"}}), "parsing \"99999999999999999999\": value out of range", {}},
      {with({}, {"SrcPort"}), "invalid SrcPort in MessageToConn: 0", {}},
      {with({}, {"SrcIP"}), "invalid SrcIP in MessageToConn: ", {}},
      {with({{"SrcIP", "1.2.3"}}), "invalid SrcIP in MessageToConn: 1.2.3", {}},
      {with({{"DstIP", "host"}}), "invalidDstIP in MessageToConn: host", {}},
      {with({{"SrcIP", "bad"}, {"DstIP", "bad"}}), "invalid SrcIP in MessageToConn: bad", {}},
      {with({{"SrcIP", "::1"}}), "", C({0, 0, 0, 0}, 10, {5, 6, 7, 8}, 20)},
      {with({{"SrcIP", "::ffff:100.64.1.3"}}), "", C({100, 64, 1, 3}, 10, {5, 6, 7, 8}, 20)},
      {with({{"SrcPort", "+7"}}), "", C({1, 2, 3, 4}, 7, {5, 6, 7, 8}, 20)},
  };
  for (const auto& tc : cases) {
    auto got = MessageToConn(tc.in);
    if (tc.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, tc.want);
    } else {
      ASSERT_FALSE(got.ok()) << tc.error;
      EXPECT_EQ(got.error().Text(), tc.error);
    }
  }
}

TEST(Conn, MakeConnFromConnReadsRemoteToLocal) {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left 0 so the kernel picks a free one; getsockname then reads it back into a.
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The port that connect chose for the client is the one the accepted socket sees as its remote
  // end.
  sockaddr_in ca{};
  len = sizeof ca;
  ::getsockname(c, reinterpret_cast<sockaddr*>(&ca), &len);
  int s = ::accept(l, nullptr, nullptr);
  auto got = MakeConnFromConn(s);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // The accepted socket's remote end, the client, is the source, and the listener is the
  // destination.
  EXPECT_EQ(*got, C({127, 0, 0, 1}, ntohs(ca.sin_port), {127, 0, 0, 1}, ntohs(a.sin_port)));
  ::close(s);
  ::close(c);
  ::close(l);

  // A Unix-domain pair has no IPv4 local address, so the call fails with an empty address at the
  // end of its message.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  auto bad = MakeConnFromConn(pair[0]);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "Unable to understand connection's LocalAddr: ");
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace ostra::oltun

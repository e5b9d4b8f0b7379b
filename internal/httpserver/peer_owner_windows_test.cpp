// Windows tests of the loopback owner check: the system's lookups on this
// process and on a real loopback connection, and the check on a running
// HTTPServer with a recording stand-in (Wine's TCP table names no owner
// process, so the admit and refuse paths are driven through the seam).
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/httpserver/listener.h"
#include "internal/httpserver/peer_owner_windows.h"
#include "internal/httpserver/testutil_test.h"

namespace ostra::httpserver {
namespace {

using testing::RawConn;

TEST(SystemOwnerLookup, NamesThisProcessUserAndFindsTheClientEndOfALoopbackConnection) {
  Result<OwnerLookup> lookup = SystemOwnerLookup();
  ASSERT_TRUE(lookup.ok()) << lookup.error().Text();
  EXPECT_EQ(lookup->own_user.rfind("S-1-", 0), 0u) << lookup->own_user;
  Result<std::string> me = lookup->process_user(::GetCurrentProcessId());
  ASSERT_TRUE(me.ok()) << me.error().Text();
  EXPECT_EQ(*me, lookup->own_user);

  Result<std::unique_ptr<Listener>> l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  RawConn client(std::to_string((*l)->Port()));
  ASSERT_TRUE(client.connected());
  Result<int> fd = (*l)->Accept();
  ASSERT_TRUE(fd.ok());
  // The check's own reading of the accepted socket finds the client's row.
  std::vector<TcpEndpoints> asked;
  OwnerLookup recording = *lookup;
  recording.owner_pid = [&](const TcpEndpoints& c) {
    asked.push_back(c);
    return lookup->owner_pid(c);
  };
  sockaddr_in peer{};
  int len = sizeof peer;
  ASSERT_EQ(::getpeername(static_cast<SOCKET>(*fd), reinterpret_cast<sockaddr*>(&peer), &len), 0);
  const std::string remote = "127.0.0.1:" + std::to_string(ntohs(peer.sin_port));
  (void)CheckLoopbackPeer(recording)(*fd, remote);
  ::closesocket(static_cast<SOCKET>(*fd));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].local_port, (*l)->Port());
  Result<uint32_t> pid = lookup->owner_pid(asked[0]);
  ASSERT_TRUE(pid.ok()) << pid.error().Text();
  // Windows names this process; Wine names no owner (0).
  EXPECT_TRUE(*pid == ::GetCurrentProcessId() || *pid == 0) << *pid;
}

TEST(CheckLoopbackPeer, AServerRefusesAnotherUsersConnectionBeforeReadingIt) {
  std::mutex mu;
  std::vector<TcpEndpoints> asked;
  std::string user_answer = "S-1-5-21-9-9-9-1001";
  OwnerLookup standin{[&](const TcpEndpoints& c) -> Result<uint32_t> {
                        std::lock_guard<std::mutex> lock(mu);
                        asked.push_back(c);
                        return 4242u;
                      },
                      [&](uint32_t) -> Result<std::string> {
                        std::lock_guard<std::mutex> lock(mu);
                        return user_answer;
                      },
                      "S-1-5-21-9-9-9-1001"};
  std::atomic<bool> handled{false};
  HTTPServer http([&](const Request&, Response& res) {
    handled = true;
    res.body = "ok";
  }, nullptr);
  http.SetPeerCheck(CheckLoopbackPeer(standin));
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  const std::string port = std::to_string((*l)->Port());
  std::thread serve([&] { (void)http.Serve(l->get()); });

  testing::RawResponse r = testing::Exchange(port, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].peer_addr, "127.0.0.1");
    EXPECT_NE(asked[0].peer_port, 0);
    EXPECT_EQ(asked[0].local_addr, "127.0.0.1");
    EXPECT_EQ(asked[0].local_port, (*l)->Port());
    user_answer = "S-1-5-21-9-9-9-1002";
  }
  handled = false;
  r = testing::Exchange(port, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "forbidden: connection from another user\n");
  http.Close();
  serve.join();
  EXPECT_FALSE(handled);
}

}  // namespace
}  // namespace ostra::httpserver

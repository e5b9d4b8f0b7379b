// Linux-only tests of Listener: the keep-alive options of an accepted
// socket, read back with getsockopt (Winsock cannot read the period back).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "internal/httpserver/listener.h"
#include "internal/httpserver/testutil_test.h"

namespace ostra::httpserver {
namespace {

using testing::RawConn;

TEST(Listener, AcceptedConnectionsHaveKeepAliveEvery180Seconds) {
  Result<std::unique_ptr<Listener>> l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::string host, port;
  ASSERT_FALSE(SplitHostPort((*l)->Addr(), &host, &port));
  RawConn client(port);
  ASSERT_TRUE(client.connected());
  Result<int> fd = (*l)->Accept();
  ASSERT_TRUE(fd.ok());
  int on = 0, idle = 0, interval = 0;
  socklen_t len = sizeof on;
  getsockopt(*fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
  getsockopt(*fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
  getsockopt(*fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len);
  close(*fd);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(idle, 180);
  EXPECT_EQ(interval, 180);

  std::thread waker([&] { (*l)->Shutdown(); });
  Result<int> after = (*l)->Accept();
  waker.join();
  EXPECT_EQ(after.error(), ErrListenerClosed);
}

}  // namespace
}  // namespace ostra::httpserver

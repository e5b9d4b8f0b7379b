// Windows-only tests of Listener: the listening and accepted sockets stay
// out of child processes, and accepted ones have keep-alive and no delay
// (Winsock cannot read the keep-alive period back).
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include "internal/httpserver/listener.h"
#include "internal/httpserver/testutil_test.h"

namespace ostra::httpserver {
namespace {

using testing::RawConn;

bool inherited(int fd) {
  DWORD flags = 0;
  EXPECT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(static_cast<unsigned int>(fd))),
                                     &flags));
  return (flags & HANDLE_FLAG_INHERIT) != 0;
}

bool option(int fd, int level, int name) {
  BOOL on = FALSE;
  int len = sizeof on;
  return ::getsockopt(static_cast<SOCKET>(fd), level, name, reinterpret_cast<char*>(&on), &len) == 0 && on;
}

TEST(Listener, SocketsAreNotInheritedAndAcceptedOnesKeepAlive) {
  Result<std::unique_ptr<Listener>> l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  EXPECT_FALSE(inherited((*l)->Fd()));
  for (bool blocking : {true, false}) {
    RawConn client(std::to_string((*l)->Port()));
    ASSERT_TRUE(client.connected());
    Result<int> fd = blocking ? (*l)->Accept() : Result<int>(-1);
    for (int i = 0; !blocking && i < 100 && fd.ok() && *fd < 0; ++i) {
      ::Sleep(10);
      fd = (*l)->TryAccept();
    }
    ASSERT_TRUE(fd.ok());
    ASSERT_GE(*fd, 0) << "blocking " << blocking;
    EXPECT_FALSE(inherited(*fd)) << "blocking " << blocking;
    EXPECT_TRUE(option(*fd, SOL_SOCKET, SO_KEEPALIVE)) << "blocking " << blocking;
    EXPECT_TRUE(option(*fd, IPPROTO_TCP, TCP_NODELAY)) << "blocking " << blocking;
    ::closesocket(static_cast<SOCKET>(*fd));
  }
}

}  // namespace
}  // namespace ostra::httpserver

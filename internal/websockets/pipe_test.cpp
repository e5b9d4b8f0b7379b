// Local endpoints: delegation and half-close of PipeWrapper and the socket
// endpoint, and Reads blocked in another task that must end on Close.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "internal/websockets/pipe.h"

namespace ostra::websockets {
namespace {

std::string ReadSome(BidirectionalPipe& p) {
  uint8_t buf[64];
  IOResult r = p.Read(buf, sizeof buf);
  return std::string(reinterpret_cast<char*>(buf), r.n);
}

// BlockedReadEnds checks that a Read waiting in another thread returns once `close` runs.
void BlockedReadEnds(BidirectionalPipe& p, const std::function<void()>& close) {
  auto result = std::async(std::launch::async, [&] {
    uint8_t b;
    return p.Read(&b, 1);
  });
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  close();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  IOResult r = result.get();
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err);
}

TEST(PipeWrapper, DelegatesAndClosesEachDirection) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  PipeWrapper p(NewFdReader(in[0]), NewFdWriter(out[1]));
  ASSERT_EQ(write(in[1], "ping", 4), 4);
  EXPECT_EQ(ReadSome(p), "ping");
  EXPECT_FALSE(p.Write(reinterpret_cast<const uint8_t*>("pong"), 4).err);
  char buf[8];
  EXPECT_EQ(read(out[0], buf, sizeof buf), 4);
  // CloseWrite: the peer of the writing side sees end of input; reading goes on.
  EXPECT_FALSE(p.CloseWrite());
  EXPECT_EQ(read(out[0], buf, sizeof buf), 0);
  ASSERT_EQ(write(in[1], "more", 4), 4);
  EXPECT_EQ(ReadSome(p), "more");
  close(in[1]);
  uint8_t b;
  EXPECT_EQ(p.Read(&b, 1).err, websocket::ErrEOF);
  // Close reports the reader's error first and then leaves the writer alone.
  EXPECT_FALSE(p.CloseRead());
  EXPECT_TRUE(p.Close());
  close(out[0]);
}

TEST(PipeWrapper, CloseEndsABlockedRead) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  PipeWrapper p(NewFdReader(in[0]), NewFdWriter(out[1]));
  BlockedReadEnds(p, [&] { EXPECT_FALSE(p.Close()); });
  char buf[1];
  EXPECT_EQ(read(out[0], buf, 1), 0);  // the writer was closed too
  close(in[1]);
  close(out[0]);
}

TEST(SocketPipe, HalfClosesAndEndsBlockedReads) {
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  auto p = NewSocketPipe(sp[1]);
  EXPECT_FALSE(p->CloseWrite());
  char buf[8];
  EXPECT_EQ(read(sp[0], buf, sizeof buf), 0);  // peer sees end of input
  ASSERT_EQ(write(sp[0], "abc", 3), 3);        // the other direction still works
  EXPECT_EQ(ReadSome(*p), "abc");
  BlockedReadEnds(*p, [&] { EXPECT_FALSE(p->CloseRead()); });
  close(sp[0]);
  int sq[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sq), 0);
  auto q = NewSocketPipe(sq[0]);
  BlockedReadEnds(*q, [&] { EXPECT_FALSE(q->Close()); });
  EXPECT_EQ(read(sq[1], buf, sizeof buf), 0);  // the peer sees the close
  close(sq[1]);
}

TEST(SocketPipe, HalfClosesAfterCloseLeaveTheDescriptorsNextOwnerAlone) {
  // After Close, the endpoint's descriptor number is free for the next socket
  // opened anywhere in the process; a late CloseWrite or CloseRead (the
  // tunnel's other half ending) must not shut that socket down.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto p = NewSocketPipe(sv[0]);
  ASSERT_FALSE(p->Close());
  ::close(sv[1]);
  int next[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, next), 0);
  ASSERT_TRUE(next[0] == sv[0] || next[1] == sv[0]) << "the number was not reused";
  EXPECT_TRUE(p->CloseWrite());
  EXPECT_TRUE(p->CloseRead());
  // Both directions of the new pair still carry bytes.
  for (int from : {0, 1}) {
    ASSERT_EQ(::write(next[from], "x", 1), 1);
    char c = 0;
    ASSERT_EQ(::read(next[1 - from], &c, 1), 1);
    EXPECT_EQ(c, 'x');
  }
  ::close(next[0]);
  ::close(next[1]);
}

}  // namespace
}  // namespace ostra::websockets

// Tests of the loopback targets' stream helpers: the pseudo-random stream is
// the same bytes however it is cut, and the sinks answer what they read.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tools/devrelay/targets.h"

namespace ostra::devrelay::testing {
namespace {

TEST(RandomStreamTest, SameBytesHoweverTheFillsAreCut) {
  // The first bytes of seed 7 are fixed: streams written by one build are
  // checked by another (the soak and end-to-end tests hash both ends).
  std::vector<uint8_t> whole(4096);
  RandomStream(7).Fill(whole.data(), whole.size());
  const std::vector<uint8_t> start = {0xae, 0x2e, 0x8d, 0x72, 0x7f, 0xaf, 0xfb, 0xd1, 0xae, 0xa6,
                                      0x9d, 0x62, 0x77, 0x6c, 0xa4, 0xed, 0x22, 0xd3, 0x6b, 0xc7};
  EXPECT_EQ(std::vector<uint8_t>(whole.begin(), whole.begin() + 20), start);
  for (size_t step : {1, 3, 7, 8, 9, 13, 64, 1000}) {
    RandomStream cut(7);
    std::vector<uint8_t> got(whole.size());
    for (size_t at = 0; at < got.size(); at += step) cut.Fill(got.data() + at, std::min(step, got.size() - at));
    EXPECT_EQ(got, whole) << "pieces of " << step;
  }
}

int ConnectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "cannot connect to the target";
  }
  return fd;
}

TEST(TargetServerTest, SinksAnswerTheCountOfWhatTheyRead) {
  auto target = TargetServer::Start();
  ASSERT_TRUE(target.ok()) << target.error().Text();
  const std::string body(100000, 'x');
  struct Case {
    char command;
    size_t answer_size;  // hash and count, or the count alone
  };
  for (Case c : {Case{'S', 40}, Case{'C', 8}}) {
    int fd = ConnectTo((*target)->Port());
    ASSERT_FALSE(WriteAllFd(fd, &c.command, 1));
    ASSERT_FALSE(WriteAllFd(fd, body.data(), body.size()));
    ::shutdown(fd, SHUT_WR);
    std::vector<uint8_t> answer(c.answer_size);
    ASSERT_TRUE(ReadExactFd(fd, answer.data(), answer.size())) << c.command;
    uint64_t count = 0;
    for (size_t i = c.answer_size - 8; i < c.answer_size; i++) count = (count << 8) | answer[i];
    EXPECT_EQ(count, body.size()) << c.command;
    char more;
    EXPECT_EQ(::read(fd, &more, 1), 0) << c.command << ": the answer ends the stream";
    ::close(fd);
  }
  (*target)->Stop();
}

}  // namespace
}  // namespace ostra::devrelay::testing

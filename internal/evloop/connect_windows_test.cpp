// Tests of the connect check that stands in for WSAPoll where WSAPoll never
// reports a failed connect: it must see both a refusal (with its reason)
// and a success on its own, without the loop.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "internal/evloop/pending_connect_windows.h"
#include "internal/evloop/sockerr_windows.h"
#include "internal/evloop/testsock.h"
#include "tests/support/loopback.h"

namespace ostra::evloop {
namespace {

using namespace std::chrono_literals;

TEST(PendingConnect, SeesRefusalWithItsReasonAndSuccess) {
  auto ln = testing::ListenLoopback();
  ASSERT_GE(ln.fd, 0);
  struct Case {
    const char* name;
    int port;
    int outcome;
    std::string reason;
  } cases[] = {
      {"refused", testing::FreeLoopbackPort(), -1, "connection refused"},
      {"listener", ln.port, 1, ""},
  };
  for (const auto& c : cases) {
    int fd = testsock::StartConnect(c.port);
    ASSERT_GE(fd, 0) << c.name;
    int outcome = 0, err = 0;
    // Windows retries a refused SYN for about 2 s before it gives up.
    for (auto end = std::chrono::steady_clock::now() + 10s; outcome == 0 && std::chrono::steady_clock::now() < end;) {
      outcome = PendingConnectOutcome(fd, &err);
      if (outcome == 0) std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(outcome, c.outcome) << c.name;
    if (c.outcome < 0) {
      EXPECT_EQ(WinsockErrorText(err), c.reason) << c.name << ": code " << err;
    }
    testsock::Close(fd);
  }
  testsock::Close(ln.fd);
}

}  // namespace
}  // namespace ostra::evloop

// Linux-only test of the event-loop server: half-sent requests cost no
// threads (counted in /proc/self/task, with the descriptor limit raised for
// a few hundred sockets).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "internal/base/clock.h"
#include "internal/httpserver/server.h"
#include "internal/httpserver/testutil_test.h"

namespace ostra::httpserver {
namespace {

using testing::RawConn;

// threadCount counts this process's threads.
size_t threadCount() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// raiseDescriptorLimit lets the test hold a few thousand sockets.
size_t raiseDescriptorLimit() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  return rl.rlim_cur;
}

TEST(CallbackServer, HalfSentRequestsCostNoThreadsAndTheLoginStillGoesThrough) {
  raiseDescriptorLimit();
  auto params = MakeChan<Values>(0);
  auto server = Server::NewServer(params, "", logutil::DiscardLogger());
  ASSERT_FALSE(server->Start());
  const std::string port = server->GetPort();
  ASSERT_EQ(testing::Exchange(port, "GET /x HTTP/1.1\r\nHost: x\r\n\r\n").status, 404);  // warm up
  const size_t baseline = threadCount();

  std::vector<std::unique_ptr<RawConn>> stalled;
  for (int i = 0; i < 400; ++i) {
    stalled.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(stalled.back()->connected());
    ASSERT_TRUE(stalled.back()->Send("POST /callback HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\na"));
  }
  RawConn login(port);
  ASSERT_TRUE(login.Send("GET /callback?t=1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto got = server->WaitForCallback(Context::WithTimeout(Context::Background(), RealClock(), std::chrono::seconds(10)));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(login.Read().status, 200);
  EXPECT_LE(threadCount(), baseline + kDefaultMaxHandlers + 4) << "threads grew with the stalled connections";
  server->Close();
  for (auto& c : stalled) EXPECT_TRUE(c->Ended());
}

}  // namespace
}  // namespace ostra::httpserver

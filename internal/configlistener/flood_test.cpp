// The configuration server under floods of local connections: another
// user's connections are refused at accept without being read and cost no
// threads, one user's connections are capped with a clear answer, a request
// must arrive whole within its deadline, the system-chosen port is the one
// recorded, and Stop stays bounded with stalled clients.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/configlistener/server.h"
#include "internal/configlistener/testing/memory_read_writer.h"
#include "internal/httpserver/http1.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"

namespace ostra::configlistener {
namespace {

using ::testing::HasSubstr;
using testing::MemoryReadWriter;

// kWait bounds every wait of these tests for the other side.
constexpr int kWaitMillis = 10000;

class Lines final : public logutil::Writer {
 public:
  Error Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_ += bytes;
    return {};
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  size_t Count(const std::string& part) {
    const std::string t = Text();
    size_t n = 0;
    for (size_t at = t.find(part); at != std::string::npos; at = t.find(part, at + 1)) ++n;
    return n;
  }

 private:
  std::mutex mu_;  // guards text_
  std::string text_;
};

size_t threadCount() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

void raiseDescriptorLimit() {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// readAll reads until the server ends the connection or kWaitMillis pass
// without a byte; returns what came.
std::string readAll(int fd) {
  std::string all;
  char buf[8192];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, kWaitMillis) > 0) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  return all;
}

// statusAndBody turns an answer into "STATUS BODY" ("" when there is none).
std::string statusAndBody(const std::string& answer) {
  size_t end = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return "";
  return answer.substr(9, 3) + " " + answer.substr(end + 4);
}

std::string status(uint16_t port) {
  int fd = connectTo(port);
  if (fd < 0) return "no connection";
  const std::string req =
      "GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string answer = readAll(fd);
  ::close(fd);
  return answer.substr(0, 12);
}

const std::string kHalfRequest = "POST /register HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{";

// waitUntil polls `cond` for up to kWaitMillis.
template <typename F>
bool waitUntil(F cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMillis);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

struct Started {
  std::shared_ptr<Lines> log = std::make_shared<Lines>();
  MemoryReadWriter proxy;
  std::unique_ptr<HTTPConfigServer> server;
  uint16_t port = 0;
};

std::unique_ptr<Started> start() {
  auto s = std::make_unique<Started>();
  s->server = HTTPConfigServer::NewHTTP(&s->proxy, std::make_shared<logutil::Logger>(s->log, "", 0));
  const auto port = static_cast<uint16_t>(ostra::testing::FreeLoopbackPort());
  s->server->SetPortRange(port, port);
  if (s->server->Start()) return nullptr;
  s->port = s->server->Port();
  return s;
}

TEST(ConfigServerFlood, AnotherUsersConnectionsAreRefusedUnreadAndCostNoThreads) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run helpers as other users";
  raiseDescriptorLimit();
  auto s = start();
  ASSERT_TRUE(s);
  ASSERT_EQ(status(s->port), "HTTP/1.1 200");  // warm up
  const size_t baseline = threadCount();
  const std::string client = std::string(std::getenv("OSTRA_BUILD_DIR")) +
                             "/internal/configlistener/configlistener_page_client";
  auto as = [&](int uid, std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                     "--regid=" + std::to_string(uid), "--clear-groups", client};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  };

  // uid 65534 holds 2,000 half-sent requests.
  ostra::testing::BackgroundProcess flood(as(65534, {"hold", std::to_string(s->port), "2000"}));
  ASSERT_NE(flood.WaitForOutput("ready 2000\n", 60000), "") << flood.Err();
  // uid 4242 sends the first bytes of a request head: refused at once, unread.
  ostra::testing::ProcessResult other = ostra::testing::RunProcess(as(4242, {"partial", std::to_string(s->port)}));
  EXPECT_EQ(other.out, "403 forbidden: connection from another user\n") << other.err;
  // The owner's pages still work, and the server spent no thread on the flood.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(status(s->port), "HTTP/1.1 200") << "request " << i;
  EXPECT_LE(threadCount(), baseline + httpserver::kDefaultMaxHandlers + 4);
  EXPECT_LE(s->server->OpenConns(), 64u + 1);
  EXPECT_FALSE(s->proxy.Snapshot().set);
  // The refusals are logged, but not once per connection.
  EXPECT_THAT(s->log->Text(), HasSubstr("connection of uid 65534"));
  EXPECT_THAT(s->log->Text(), HasSubstr("connection of uid 4242"));
  EXPECT_LT(s->log->Count("refused connection"), 200u);
  flood.Stop();
  EXPECT_FALSE(s->server->Stop());
}

TEST(ConfigServerFlood, OneUsersConnectionsAreCappedWithAClearAnswer) {
  raiseDescriptorLimit();
  auto s = start();
  ASSERT_TRUE(s);
  ASSERT_EQ(status(s->port), "HTTP/1.1 200");
  const size_t baseline = threadCount();
  std::vector<int> held;
  for (size_t i = 0; i < kMaxConnsPerUID; ++i) {
    held.push_back(connectTo(s->port));
    ASSERT_GE(held.back(), 0);
    ASSERT_GT(::send(held.back(), kHalfRequest.data(), kHalfRequest.size(), MSG_NOSIGNAL), 0);
  }
  ASSERT_TRUE(waitUntil([&] { return s->server->OpenConns() == kMaxConnsPerUID; }));
  // 300 more: each is answered 503 without being read, and ended.
  for (int i = 0; i < 300; ++i) {
    int fd = connectTo(s->port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(statusAndBody(readAll(fd)), "503 too many connections\n") << "connection " << i;
    ::close(fd);
  }
  EXPECT_LE(threadCount(), baseline + httpserver::kDefaultMaxHandlers + 4);
  const uid_t uid = ::geteuid();
  EXPECT_THAT(s->log->Text(), HasSubstr("too many connections of uid " + std::to_string(uid) + " (limit 32)"));
  EXPECT_LT(s->log->Count("too many connections"), 50u);
  // A freed slot serves again.
  ::close(held.back());
  held.pop_back();
  ASSERT_TRUE(waitUntil([&] { return s->server->OpenConns() < kMaxConnsPerUID; }));
  EXPECT_EQ(status(s->port), "HTTP/1.1 200");
  for (int fd : held) ::close(fd);
}

TEST(ConfigServerFlood, ARequestMustArriveWholeWithinItsDeadline) {
  MemoryReadWriter proxy;
  auto server = HTTPConfigServer::NewHTTP(&proxy, nullptr);
  const auto port = static_cast<uint16_t>(ostra::testing::FreeLoopbackPort());
  server->SetPortRange(port, port);
  server->SetRequestTimeout(std::chrono::milliseconds(300));
  ASSERT_FALSE(server->Start());
  // One byte every 20 ms keeps the connection busy but never finishes the
  // request within its deadline: the server ends it long before the last byte.
  const std::string req = "GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Pad: " +
                          std::string(400, 'a') + "\r\n\r\n";
  int fd = connectTo(port);
  ASSERT_GE(fd, 0);
  bool ended = false;
  for (size_t i = 0; i < req.size() && !ended; ++i) {
    if (::send(fd, &req[i], 1, MSG_NOSIGNAL) != 1) ended = true;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      char c;
      ended = ::recv(fd, &c, 1, 0) <= 0;
      ASSERT_TRUE(ended) << "the server answered a request that came too slowly";
    }
  }
  EXPECT_TRUE(ended) << "the request trickled in whole";
  ::close(fd);
  EXPECT_EQ(status(port), "HTTP/1.1 200");
}

TEST(ConfigServerFlood, SystemChosenPortIsRecordedLoggedAndServed) {
  auto log = std::make_shared<Lines>();
  MemoryReadWriter proxy;
  auto server = HTTPConfigServer::NewHTTP(&proxy, std::make_shared<logutil::Logger>(log, "", 0));
  server->SetPortRange(0, 0);
  ASSERT_FALSE(server->Start());
  const uint16_t port = server->Port();
  ASSERT_NE(port, 0);
  EXPECT_THAT(log->Text(), HasSubstr("Local configuration server listening on 127.0.0.1:" + std::to_string(port) + "\n"));
  EXPECT_EQ(status(port), "HTTP/1.1 200");
}

TEST(ConfigServerFlood, StopIsBoundedWithStalledClients) {
  auto s = start();
  ASSERT_TRUE(s);
  std::vector<int> fds;
  // Half-sent requests, an idle connection, and one that sends requests
  // without ever reading the answers until the server cannot write more.
  for (int i = 0; i < 20; ++i) {
    fds.push_back(connectTo(s->port));
    ASSERT_GT(::send(fds.back(), kHalfRequest.data(), kHalfRequest.size(), MSG_NOSIGNAL), 0);
  }
  fds.push_back(connectTo(s->port));
  int reader_stalled = connectTo(s->port);
  fds.push_back(reader_stalled);
  int small = 4096;
  ::setsockopt(reader_stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string req = "GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s->port) + "\r\n\r\n";
  std::string burst;
  for (int i = 0; i < 2000; ++i) burst += req;
  (void)!::send(reader_stalled, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  auto stopped = std::async(std::launch::async, [&] { return s->server->Stop(); });
  ASSERT_EQ(stopped.wait_for(httpserver::kCloseGrace + std::chrono::seconds(10)), std::future_status::ready)
      << "Stop is held by stalled clients";
  EXPECT_FALSE(stopped.get());
  EXPECT_EQ(s->server->OpenConns(), 0u);
  for (int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace ostra::configlistener

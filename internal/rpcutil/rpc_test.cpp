// RPC connections between two real processes: concurrent calls both ways,
// replies matched by id when answered out of order, handler errors, unknown
// methods, the end of a connection and connection names.
#include "internal/rpcutil/rpc.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace ostra::rpcutil {
namespace {

using ostra::testing::BackgroundProcess;
using ostra::testing::TempDir;

int intParam(const Message& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : std::atoi(it->second.c_str());
}

// waitForExit waits until the process has ended (a zombie not yet reaped).
bool waitForExit(int pid) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t paren = line.rfind(')');
    if (paren == std::string::npos || line.substr(paren + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

HandlerMap testHandlers() {
  HandlerMap h;
  h["Test.Echo"] = [](const Message& m) -> Result<Message> {
    std::this_thread::sleep_for(std::chrono::milliseconds(intParam(m, "delay_ms")));
    return Message{{"v", m.at("v")}, {"sid", m.at(kSessionID)}};
  };
  return h;
}

TEST(RPCConnection, TwoProcessesCallEachOtherConcurrentlyAndCloseEndsEverything) {
  TempDir dir;
  auto ep = std::make_shared<EndpointNameUnix>(dir.path() + "/tun.sock");
  auto listener = DefaultRPCSystem().Listen(ep, testHandlers());
  ASSERT_TRUE(listener.ok()) << listener.error().Text();
  constexpr int kCalls = 40;
  BackgroundProcess peer({RPC_PEER_PATH, "dial", ep->Name, std::to_string(kCalls)});
  auto conn = (*listener)->Accept();
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  EXPECT_EQ((*conn)->SessionId(), "uid:" + std::to_string(::geteuid()));

  // Our calls to the peer, answered in reverse order of their start.
  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] {
      auto r = (*conn)->Call("Peer.Echo", {{"v", std::to_string(i)}, {"delay_ms", std::to_string((kCalls - i) * 2)}});
      if (r.ok() && r->at("v") == std::to_string(i) && r->at("who") == "peer" && r->count(kReplyTo)) ++good;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(good.load(), kCalls);

  std::string out = peer.WaitForOutput("conn2 ");
  EXPECT_NE(out.find("conn rpc_conn:1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("calls ok\n"), std::string::npos) << out << peer.Err();
  EXPECT_NE(peer.WaitForOutput("conn2 rpc_conn:2\n"), "") << out;
  auto second = (*listener)->Accept();  // the peer's second connection
  ASSERT_TRUE(second.ok());

  auto fail = (*conn)->Call("Peer.Fail", {{"v", "x<y"}});
  ASSERT_FALSE(fail.ok());
  EXPECT_EQ(fail.error().Text(), "boom: x<y");
  auto unknown = (*conn)->Call("Peer.Nope", {});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Text(), "no handler for method \"Peer.Nope\"");

  // Closing while a call waits ends it, makes Wait return and fails later calls.
  std::thread blocked([&] {
    auto r = (*conn)->Call("Peer.Block", {});
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ErrConnectionTerminated);
  });
  // Close only once the call is running on the other end, so that it
  // really waits when the connection ends.
  ASSERT_NE(peer.WaitForOutput("block started\n"), "") << "the call never reached the peer";
  (*conn)->Close();
  (*conn)->Close();  // idempotent
  (*conn)->Wait();
  blocked.join();
  auto late = (*conn)->Call("Peer.Echo", {{"v", "1"}});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Text(), "connection invalid or terminated");
  EXPECT_NE(peer.WaitForOutput("ended\n"), "") << "the peer sees the end too";
  EXPECT_TRUE(waitForExit(peer.pid()));
  EXPECT_EQ(peer.Stop(), 0);
  (*listener)->Close();
}

TEST(RPCConnection, ConnectionNamesCountDialsAndAcceptsInOrder) {
  TempDir dir;
  auto ep = std::make_shared<EndpointNameUnix>(dir.path() + "/adhoc.sock");
  auto listener = DefaultRPCSystem().Listen(ep, {});
  ASSERT_TRUE(listener.ok());
  auto dialled = DefaultRPCSystem().Dial(ep, {});
  ASSERT_TRUE(dialled.ok());
  auto accepted = (*listener)->Accept();
  ASSERT_TRUE(accepted.ok());
  int a = std::atoi((*dialled)->ConnID().substr(9).c_str());
  EXPECT_EQ((*dialled)->ConnID().substr(0, 9), "rpc_conn:");
  EXPECT_EQ((*accepted)->ConnID(), "rpc_conn:" + std::to_string(a + 1));
  EXPECT_EQ((*accepted)->String(), (*accepted)->ConnID());
  EXPECT_EQ((*dialled)->SessionId(), "");
  (*dialled)->Close();
  (*accepted)->Wait();  // the peer's close ends the other side
  (*listener)->Close();
}

TEST(RPCConnection, AReplyPassedOnAsParametersIsStillAnswered) {
  TempDir dir;
  auto ep = std::make_shared<EndpointNameUnix>(dir.path() + "/adhoc.sock");
  auto listener = DefaultRPCSystem().Listen(ep, testHandlers());
  ASSERT_TRUE(listener.ok());
  auto dialled = DefaultRPCSystem().Dial(ep, {});
  ASSERT_TRUE(dialled.ok());
  auto accepted = (*listener)->Accept();
  ASSERT_TRUE(accepted.ok());
  auto first = (*dialled)->Call("Test.Echo", {{"v", "1"}});
  ASSERT_TRUE(first.ok()) << first.error().Text();
  // The reply holds "ReplyTo"; sent again as a request it must not be taken
  // for a reply by the other end (which would leave this call waiting forever).
  auto second = (*dialled)->Call("Test.Echo", *first);
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_EQ((*second)["v"], "1");
  (*dialled)->Close();
  (*accepted)->Wait();
  (*listener)->Close();
}

TEST(RPCConnection, FloodOfSlowRequestsIsBoundedAndOtherConnectionsGoOn) {
  TempDir dir;
  auto ep = std::make_shared<EndpointNameUnix>(dir.path() + "/tun.sock");
  std::atomic<int> running{0}, most{0};
  HandlerMap h;
  h["Slow"] = [&](const Message&) -> Result<Message> {
    int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --running;
    return Message{};
  };
  h["Fast"] = [](const Message&) -> Result<Message> { return Message{{"ok", "1"}}; };
  auto listener = DefaultRPCSystem().Listen(ep, h);
  ASSERT_TRUE(listener.ok());
  std::thread acceptor([&] {
    while (true) {
      auto c = (*listener)->Accept();
      if (!c.ok()) return;
    }
  });
  auto flood = DefaultRPCSystem().Dial(ep, {});
  auto other = DefaultRPCSystem().Dial(ep, {});
  ASSERT_TRUE(flood.ok() && other.ok());
  std::vector<std::thread> callers;
  for (int i = 0; i < 200; ++i) callers.emplace_back([&] { EXPECT_TRUE((*flood)->Call("Slow", {}).ok()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto r = (*other)->Call("Fast", {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->at("ok"), "1");
  for (auto& t : callers) t.join();
  EXPECT_LE(most.load(), kMaxHandlerTasks);
  EXPECT_GT(most.load(), 1) << "handlers of one connection run concurrently";
  (*listener)->Close();
  acceptor.join();
  (*flood)->Close();
  (*other)->Close();
}

// Requests of one connection share the busy handler tasks while those keep
// finishing; a handler that blocks must not hold the rest for ever. Here
// every request waits until the last one has begun, so each needs a task of
// its own at the same time.
TEST(RPCConnection, HandlersWaitingForALaterRequestOfTheirConnectionAllFinish) {
  TempDir dir;
  auto ep = std::make_shared<EndpointNameUnix>(dir.path() + "/tun.sock");
  constexpr int kChain = 8;
  std::mutex mu;
  std::condition_variable cv;
  bool last_began = false;
  HandlerMap h;
  h["Chain"] = [&](const Message& m) -> Result<Message> {
    const int n = intParam(m, "n");
    std::unique_lock<std::mutex> lock(mu);
    if (n == kChain - 1) last_began = true;
    cv.notify_all();
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return last_began; })) return NewError("the last never began");
    return Message{{"n", std::to_string(n)}};
  };
  auto listener = DefaultRPCSystem().Listen(ep, h);
  ASSERT_TRUE(listener.ok());
  std::thread acceptor([&] {
    while ((*listener)->Accept().ok()) {
    }
  });
  auto conn = DefaultRPCSystem().Dial(ep, {});
  ASSERT_TRUE(conn.ok());
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int i = 0; i < kChain; ++i) {
    callers.emplace_back([&, i] {
      auto r = (*conn)->Call("Chain", {{"n", std::to_string(i)}});
      EXPECT_TRUE(r.ok()) << i << ": " << (r.ok() ? "" : r.error().Text());
      if (r.ok()) ++answered;
    });
    // In order, so that each request queues behind the blocked ones.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered.load(), kChain);
  (*conn)->Close();
  (*listener)->Close();
  acceptor.join();
}

// Both ends call each other at once with large messages, so that both
// sockets fill up: an end whose writes wait for the peer while it stops
// reading (replies queued behind its own new calls) would never finish.
TEST(RPCConnection, HeavyCallsBothWaysAtOnceAllGetTheirReplies) {
  TempDir dir;
  auto ep = std::make_shared<EndpointNameUnix>(dir.path() + "/tun.sock");
  HandlerMap h;
  h["Big.Echo"] = [](const Message& m) -> Result<Message> { return Message{{"v", m.at("v")}, {"pad", m.at("pad")}}; };
  auto listener = DefaultRPCSystem().Listen(ep, h);
  ASSERT_TRUE(listener.ok());
  auto dialled = DefaultRPCSystem().Dial(ep, h);
  ASSERT_TRUE(dialled.ok());
  auto accepted = (*listener)->Accept();
  ASSERT_TRUE(accepted.ok());
  constexpr int kCallers = 48;
  const std::string pad(64 << 10, 'p');
  std::atomic<int> good{0}, done{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    RPCConnectionPtr conn = i % 2 == 0 ? *dialled : *accepted;
    callers.emplace_back([&, conn, i] {
      auto r = conn->Call("Big.Echo", {{"v", std::to_string(i)}, {"pad", pad}});
      if (r.ok() && r->at("v") == std::to_string(i) && r->at("pad").size() == pad.size()) ++good;
      ++done;
    });
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (done.load() < kCallers && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(done.load(), kCallers) << "calls stuck: the two ends wait for each other";
  // Ending the connections releases any stuck caller so that the test ends.
  (*dialled)->Close();
  (*accepted)->Close();
  for (auto& t : callers) t.join();
  EXPECT_EQ(good.load(), kCallers);
  (*listener)->Close();
}

}  // namespace
}  // namespace ostra::rpcutil

// Tests of TCP connects on the loop: success to a listener, refusal, the
// deadline against an address that never answers, and cancellation.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/base/context.h"
#include "internal/evloop/connect.h"
#include "internal/evloop/testsock.h"
#include "tests/support/loopback.h"

namespace ostra::evloop {
namespace {

using namespace std::chrono_literals;

// fd stays -1 and err empty unless `done` fills them; took is measured from before the Post, so it
// includes the wait for the loop thread.
struct Outcome {
  int fd = -1;
  Error err;
  Clock::duration took{};
};

// Dial starts a connect on the loop and waits for its outcome; `during`
// runs on the caller's thread right after the start.
Outcome Dial(Loop& loop, const std::string& host_port, Clock::duration timeout,
             std::function<void(Connect&)> during = nullptr) {
  // The lambdas below capture these locals by reference, which holds only because Dial waits on
  // every promise it set up before returning.
  std::promise<Outcome> p;
  std::unique_ptr<Connect> c;
  std::promise<void> started;
  const auto start = Clock::now();
  // Start must run on the loop thread, so it is posted; `started` makes sure c is set before
  // `during` uses it on this thread.
  loop.Post([&] {
    c = Connect::Start(loop, host_port, Clock::now() + timeout, [&](Result<int> r) {
      Outcome o;
      if (r.ok()) {
        o.fd = r.value();
      } else {
        o.err = r.error();
      }
      o.took = Clock::now() - start;
      p.set_value(o);
    });
    started.set_value();
  });
  started.get_future().wait();
  if (during) during(*c);
  Outcome o = p.get_future().get();
  std::promise<void> gone;
  // c is destroyed on the loop thread, where State lives; by now `done` has run, so the destructor
  // only marks the state finished.
  loop.Post([&] {
    c.reset();
    gone.set_value();
  });
  gone.get_future().wait();
  return o;
}

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = Loop::Start("connect-test");
    ASSERT_TRUE(l.ok());
    loop = l.value();
  }
  std::shared_ptr<Loop> loop;
};

TEST_F(ConnectTest, ConnectsToAListenerByNumberAndByName) {
  auto ln = testing::ListenLoopback();
  ASSERT_GE(ln.fd, 0);
  for (std::string host : {"127.0.0.1", "localhost"}) {
    Outcome o = Dial(*loop, host + ":" + std::to_string(ln.port), 5s);
    ASSERT_FALSE(o.err) << host << ": " << o.err.Text();
    ASSERT_GE(o.fd, 0);
    int accepted = testsock::Accept(ln.fd);
    ASSERT_GE(accepted, 0);
    ASSERT_EQ(testsock::Send(o.fd, "x", 1), 1);
    char c = 0;
    // The byte may not have arrived yet, so reading is retried up to 500 times 2 ms apart, about 1
    // s in all.
    for (int i = 0; i < 500 && testsock::Recv(accepted, &c, 1) != 1; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(c, 'x');
    EXPECT_TRUE(testsock::NoDelay(o.fd));
    testsock::Close(accepted);
    testsock::Close(o.fd);
  }
  testsock::Close(ln.fd);
}

TEST_F(ConnectTest, FailuresNameTheAddressAndTheReason) {
  // Nothing listens on this port, so the first case is refused at once rather than timing out.
  int port = testing::FreeLoopbackPort();
  struct Case {
    std::string address;
    std::string text;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(port), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused"},
      {"127.0.0.1", "dial tcp 127.0.0.1: missing port in address"},
      {"no-such-host.invalid:80", "dial tcp no-such-host.invalid:80: lookup no-such-host.invalid: "},
  };
  for (const auto& c : cases) {
    Outcome o = Dial(*loop, c.address, 5s);
    EXPECT_EQ(o.fd, -1);
    ASSERT_TRUE(o.err) << c.address;
    // Only a prefix is compared, because the text after "lookup <host>: " comes from the resolver
    // and differs between systems.
    EXPECT_EQ(o.err.Text().substr(0, c.text.size()), c.text) << o.err.Text();
  }
}

// A listener whose backlog is full leaves further connects unanswered (SYNs
// dropped), which stands in for a host that never answers.
struct FullListener {
  testing::LoopbackListener ln = testing::ListenLoopback(0);
  std::vector<int> fillers;
  FullListener() {
    // Eight connects are started to fill the listener's queue, and the 50 ms pause lets their
    // handshakes settle before the test's own connect.
    for (int i = 0; i < 8; ++i) fillers.push_back(testsock::StartConnect(ln.port));
    std::this_thread::sleep_for(50ms);
  }
  ~FullListener() {
    for (int fd : fillers) {
      if (fd >= 0) testsock::Close(fd);
    }
    testsock::Close(ln.fd);
  }
};

TEST_F(ConnectTest, DeadlineEndsAConnectThatIsNeverAnswered) {
  FullListener full;
  Outcome o = Dial(*loop, "127.0.0.1:" + std::to_string(full.ln.port), 300ms);
  if (o.fd >= 0) {
    testsock::Close(o.fd);
    GTEST_SKIP() << "the kernel accepted a connect beyond the backlog";
  }
  ASSERT_TRUE(o.err);
  EXPECT_TRUE(Is(o.err, ErrDeadlineExceeded)) << o.err.Text();
  // The deadline is taken inside the posted task, after `start`, so a deadline that fires gives
  // took of at least 300 ms.
  EXPECT_GE(o.took, 300ms);
  EXPECT_LT(o.took, 5s);
}

TEST_F(ConnectTest, CancelFromAnotherThreadEndsTheConnectAtOnce) {
  FullListener full;
  // The 30 s deadline is far beyond the 50 ms before Cancel, so an error here must come from the
  // cancel, and took under 5 s shows it acted promptly.
  Outcome o = Dial(*loop, "127.0.0.1:" + std::to_string(full.ln.port), 30s, [](Connect& c) {
    std::this_thread::sleep_for(50ms);
    c.Cancel();
  });
  if (o.fd >= 0) {
    testsock::Close(o.fd);
    GTEST_SKIP() << "the kernel accepted a connect beyond the backlog";
  }
  ASSERT_TRUE(o.err);
  EXPECT_TRUE(Is(o.err, ErrCanceled)) << o.err.Text();
  EXPECT_LT(o.took, 5s);
}

}  // namespace
}  // namespace ostra::evloop

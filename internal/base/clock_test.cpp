// Fake timers fire in deadline order exactly when time passes them.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "internal/base/clock.h"

namespace ostra {
namespace {

TEST(FakeClock, TimersFireWhenDueInOrder) {
  TimePoint t0 = TimePoint{} + std::chrono::hours(1000);
  FakeClock clock(t0);
  auto late = clock.After(std::chrono::seconds(10));
  auto early = clock.After(std::chrono::seconds(2));
  auto now = clock.After(std::chrono::seconds(0));
  EXPECT_EQ(now->TryRecv(), t0);
  EXPECT_EQ(clock.PendingTimers(), 2u);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(early->TryRecv(), std::nullopt);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(early->TryRecv(), t0 + std::chrono::seconds(2));
  EXPECT_EQ(late->TryRecv(), std::nullopt);
  clock.Set(t0 + std::chrono::seconds(30));
  EXPECT_EQ(late->TryRecv(), t0 + std::chrono::seconds(30));
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(RealClock, AfterFires) {
  auto start = std::chrono::steady_clock::now();
  RealClock().After(std::chrono::milliseconds(5))->Recv();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5));
}

// A function timer runs once when due, never once stopped (stopping twice,
// or after it ran, is harmless), and may stop itself and set new timers from
// inside, on the real clock's timer thread and on a fake clock alike.
TEST(AfterFunc, RunsOnceWhenDueAndNeverOnceStopped) {
  auto check = [](Clock& clock, const std::function<void(Duration)>& pass) {
    auto fired = MakeChan<int>(8);
    auto stopped = clock.AfterFunc(std::chrono::milliseconds(20), [fired] { fired->TrySend(1); });
    // Shared with the callback, which may still be unlocking the mutex on
    // the timer thread after this function has returned.
    auto self = std::make_shared<std::function<void()>>();
    auto mu = std::make_shared<std::mutex>();
    auto chained = clock.AfterFunc(std::chrono::milliseconds(10), [&clock, fired, self, mu] {
      std::lock_guard<std::mutex> lock(*mu);
      if (*self) (*self)();  // stopping itself while it runs
      clock.AfterFunc(std::chrono::milliseconds(1), [fired] { fired->TrySend(3); });
      fired->TrySend(2);
    });
    {
      std::lock_guard<std::mutex> lock(*mu);
      *self = chained;
    }
    stopped();
    stopped();
    pass(std::chrono::milliseconds(10));
    EXPECT_EQ(fired->Recv(), 2);
    pass(std::chrono::milliseconds(1));
    EXPECT_EQ(fired->Recv(), 3);
    pass(std::chrono::milliseconds(50));
    chained();
    EXPECT_EQ(fired->TryRecv(), std::nullopt);
  };
  check(RealClock(), [](Duration d) { std::this_thread::sleep_for(d); });
  FakeClock fake(TimePoint{} + std::chrono::hours(1000));
  check(fake, [&fake](Duration d) {
    fake.WaitForTimers(1);
    fake.Advance(d);
  });
}

}  // namespace
}  // namespace ostra

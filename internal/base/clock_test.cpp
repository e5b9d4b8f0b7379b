// Fake timers fire in deadline order exactly when time passes them.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ostra

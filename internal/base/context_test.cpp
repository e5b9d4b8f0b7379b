// Cancellation reaches children, late children and deadline timers.
#include <gtest/gtest.h>

#include <thread>

#include "internal/base/clock.h"
#include "internal/base/context.h"

namespace ostra {
namespace {

// Cancelling a middle node reaches only what WithCancel hung beneath it: the grandchild through
// the child's list of children, while the sibling and the root keep running.
TEST(Context, CancelPropagatesToChildrenOnly) {
  Context root = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(root);
  Context grandchild = Context::WithCancel(child);
  Context sibling = Context::WithCancel(root);
  child.Cancel();
  EXPECT_TRUE(child.Cancelled());
  EXPECT_TRUE(grandchild.Cancelled());
  EXPECT_FALSE(sibling.Cancelled());
  EXPECT_FALSE(root.Cancelled());
  grandchild.Wait();  // returns at once
}

TEST(Context, ChildOfCancelledParentStartsCancelledWithItsCause) {
  Context root = Context::WithCancel(Context::Background());
  Error why = NewError("shutting down");
  root.Cancel(why);
  // WithCancel reads the parent's stored error under the parent's lock and cancels the new child
  // with that same object, so Is matches the original cause by identity.
  Context late = Context::WithCancel(root);
  EXPECT_TRUE(Is(late.Err(), why));
}

TEST(Context, TimeoutFiresOnTheFakeClock) {
  FakeClock clock(TimePoint{});
  Context ctx = Context::WithTimeout(Context::Background(), clock, std::chrono::seconds(5));
  // Waiting for the timer makes sure the deadline is registered before time moves; four seconds
  // leave it pending, and the fifth reaches the five-second deadline.
  clock.WaitForTimers(1);
  clock.Advance(std::chrono::seconds(4));
  EXPECT_FALSE(ctx.Cancelled());
  clock.Advance(std::chrono::seconds(1));
  ctx.Wait();
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
}

TEST(Context, SleepForStopsEarlyOnCancel) {
  FakeClock clock(TimePoint{});
  Context ctx = Context::WithCancel(Context::Background());
  std::thread t([&] {
    // The cancel waits until SleepFor has armed its one-hour timer, so the Select can only finish
    // through the done channel and return false.
    clock.WaitForTimers(1);
    ctx.Cancel();
  });
  EXPECT_FALSE(SleepFor(ctx, clock, std::chrono::hours(1)));
  t.join();
  // A context that is never cancelled leaves only the timer able to win, so the result is true.
  EXPECT_TRUE(SleepFor(Context::Background(), RealClock(), std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace ostra

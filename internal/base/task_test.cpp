// Tests of Go's threads: every task starts at once whatever the others do,
// and a finished task's thread takes the next task.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "internal/base/task.h"

namespace ostra {
namespace {

// Latch counts down to zero under a mutex. (std::latch waits through
// atomic waiting, which GCC 12's library builds on Windows without a
// futex; there it can miss a wake-up and wait for ever.)
class Latch {
 public:
  explicit Latch(int n) : left_(n) {}
  void CountDown() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--left_ == 0) zero_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    zero_.wait(lock, [this] { return left_ <= 0; });
  }
  void ArriveAndWait() {
    CountDown();
    Wait();
  }

 private:
  std::mutex mu_;  // guards left_
  std::condition_variable zero_;
  int left_;
};

TEST(GoTest, TasksRunAtOnceEvenWhileOthersBlock) {
  // Eight tasks that each wait for all eight: they finish only if none was
  // queued behind another.
  constexpr int kTasks = 8;
  Latch all_running(kTasks);
  Latch done(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_FALSE(Go([&] {
      all_running.ArriveAndWait();
      done.CountDown();
    }));
  }
  done.Wait();
}

TEST(GoTest, AFinishedTasksThreadTakesTheNextTask) {
  std::promise<std::thread::id> first;
  ASSERT_FALSE(Go([&] { first.set_value(std::this_thread::get_id()); }));
  std::thread::id previous = first.get_future().get();
  // The thread parks once the task has returned; give it the moment. Other
  // tests' threads may still be parking meanwhile (the most recently parked
  // is taken first), so what must happen is that some task runs on the
  // thread of the task just before it.
  std::thread::id again;
  for (int tries = 0; tries < 100; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::promise<std::thread::id> next;
    ASSERT_FALSE(Go([&] { next.set_value(std::this_thread::get_id()); }));
    again = next.get_future().get();
    if (again == previous) break;
    previous = again;
  }
  EXPECT_EQ(again, previous);
}

}  // namespace
}  // namespace ostra

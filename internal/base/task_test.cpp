// Tests of Go's threads: every task starts at once whatever the others do,
// and a finished task's thread takes the next task.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "internal/base/task.h"

namespace ostra {
namespace {

TEST(GoTest, TasksRunAtOnceEvenWhileOthersBlock) {
  // Eight tasks that each wait for all eight: they finish only if none was
  // queued behind another.
  constexpr int kTasks = 8;
  std::latch all_running(kTasks);
  std::latch done(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_FALSE(Go([&] {
      all_running.arrive_and_wait();
      done.count_down();
    }));
  }
  done.wait();
}

TEST(GoTest, AFinishedTasksThreadTakesTheNextTask) {
  std::promise<std::thread::id> first;
  ASSERT_FALSE(Go([&] { first.set_value(std::this_thread::get_id()); }));
  const std::thread::id id = first.get_future().get();
  // The thread parks once the task has returned; give it the moment.
  std::thread::id again;
  for (int tries = 0; tries < 100 && again != id; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::promise<std::thread::id> next;
    ASSERT_FALSE(Go([&] { next.set_value(std::this_thread::get_id()); }));
    again = next.get_future().get();
  }
  EXPECT_EQ(again, id);
}

}  // namespace
}  // namespace ostra

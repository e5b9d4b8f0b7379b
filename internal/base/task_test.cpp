// Tests of Go's threads: every task starts at once whatever the others do,
// a finished task's thread takes the next task, and a forked child can start
// tasks although its parent's waiting threads do not exist there.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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
    Go([&] {
      all_running.arrive_and_wait();
      done.count_down();
    });
  }
  done.wait();
}

TEST(GoTest, AFinishedTasksThreadTakesTheNextTask) {
  std::promise<std::thread::id> first;
  Go([&] { first.set_value(std::this_thread::get_id()); });
  const std::thread::id id = first.get_future().get();
  // The thread parks once the task has returned; give it the moment.
  std::thread::id again;
  for (int tries = 0; tries < 100 && again != id; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::promise<std::thread::id> next;
    Go([&] { next.set_value(std::this_thread::get_id()); });
    again = next.get_future().get();
  }
  EXPECT_EQ(again, id);
}

// ThreadSanitizer cannot start threads in the child of a multi-threaded
// process (it ends the child), so this case runs in the other builds only.
#if !defined(__SANITIZE_THREAD__)
TEST(GoTest, AForkedChildStartsTasks) {
  // Leave a parked thread behind in this process first.
  std::promise<void> ran;
  Go([&] { ran.set_value(); });
  ran.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::atomic<bool> child_ran{false};
    Go([&] { child_ran.store(true); });
    for (int i = 0; i < 500 && !child_ran.load(); ++i) ::usleep(10000);
    ::_exit(child_ran.load() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's task never ran";
}
#endif

}  // namespace
}  // namespace ostra

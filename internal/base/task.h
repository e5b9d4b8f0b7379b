// Starting tasks: Go starts a detached task for work that lives as long as
// the process; TaskGroup starts tasks that are joined before it goes away.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/error.h"

namespace ostra {

// Go runs fn at once on a detached thread of its own: one that finished an
// earlier task and waits for another (for up to 10 s), else a new one.
// Starting a thread costs tens of microseconds and a stack mapping; a
// process that starts tasks per connection starts far fewer this way. Tasks
// never wait for one another. When no thread can be started (a task or
// memory limit), fn is not run and the error says why: the caller fails
// that one piece of work; nothing is thrown.
[[nodiscard]] Error Go(std::function<void()> fn);

// WaitGroup counts outstanding work; Wait blocks until the count is zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();

 private:
  std::mutex mu_;  // guards count_
  std::condition_variable cv_;
  int count_ = 0;
};

// TaskGroup owns threads and joins them all in Wait or on destruction.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }
  // Go starts fn on a thread joined by Wait; an error (and fn not run) when
  // no thread can be started.
  [[nodiscard]] Error Go(std::function<void()> fn);
  void Wait();

 private:
  std::mutex mu_;  // guards threads_
  std::vector<std::thread> threads_;
};

}  // namespace ostra

// Thread starting and joining helpers, and the threads Go reuses.
#include "internal/base/task.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <system_error>

#include "internal/base/forkhook.h"

namespace ostra {

namespace {

// A thread whose task has ended waits this long for the next one, then ends.
constexpr auto kIdleThreadLife = std::chrono::seconds(10);
// At most this many threads wait for work; a thread past them ends at once.
constexpr size_t kMaxIdleThreads = 64;

// A waiting thread. Go takes it off the idle list under the pool's lock,
// then hands it the task under the thread's own lock and wakes it after
// releasing that lock, so the woken thread never finds a lock held by its
// waker. Shared, as the waker may still be waking it when the thread has
// already run the task and ended.
struct IdleThread {
  std::mutex mu;  // guards task
  std::condition_variable cv;
  std::function<void()> task;
};

struct ThreadPool {
  std::mutex mu;                                  // guards idle
  std::vector<std::shared_ptr<IdleThread>> idle;  // most recently parked last
};

// The pool is never destroyed: parked threads use it until the process
// ends. A child of fork() starts with a fresh one, as none of the parent's
// threads exists there.
std::atomic<ThreadPool*> pool{nullptr};

ThreadPool& Pool() {
  static std::once_flag once;
  std::call_once(once, [] {
    pool.store(new ThreadPool);
    AtForkInChild([] { pool.store(new ThreadPool); });
  });
  return *pool.load();
}

void RunTasks(std::function<void()> fn) {
  auto self = std::make_shared<IdleThread>();
  auto has_task = [&self] { return self->task != nullptr; };
  for (;;) {
    fn();
    fn = nullptr;  // what the task holds goes now, not when the next one comes
    ThreadPool& p = Pool();
    {
      std::lock_guard<std::mutex> lock(p.mu);
      if (p.idle.size() >= kMaxIdleThreads) return;
      p.idle.push_back(self);
    }
    std::unique_lock<std::mutex> own(self->mu);
    if (!self->cv.wait_for(own, kIdleThreadLife, has_task)) {
      // Never both locks at once: Go takes the pool's, then this thread's.
      own.unlock();
      {
        std::lock_guard<std::mutex> lock(p.mu);
        auto it = std::find(p.idle.begin(), p.idle.end(), self);
        if (it != p.idle.end()) {
          p.idle.erase(it);
          return;
        }
      }
      // A Go took this thread just now: its task is on the way.
      own.lock();
      self->cv.wait(own, has_task);
    }
    fn = std::move(self->task);
    self->task = nullptr;
  }
}

// ErrCannotStartTask describes a thread that the system refused.
Error ErrCannotStartTask(const std::system_error& e) {
  return NewError(std::string("cannot start a task: ") + e.what());
}

}  // namespace

Error Go(std::function<void()> fn) {
  std::shared_ptr<IdleThread> t;
  {
    ThreadPool& p = Pool();
    std::lock_guard<std::mutex> lock(p.mu);
    if (!p.idle.empty()) {
      t = std::move(p.idle.back());
      p.idle.pop_back();
    }
  }
  if (t) {
    {
      std::lock_guard<std::mutex> lock(t->mu);
      t->task = std::move(fn);
    }
    t->cv.notify_one();
    return Error();
  }
  try {
    std::thread(RunTasks, std::move(fn)).detach();
  } catch (const std::system_error& e) {
    return ErrCannotStartTask(e);
  }
  return Error();
}

void WaitGroup::Add(int n) {
  std::lock_guard<std::mutex> lock(mu_);
  count_ += n;
  if (count_ <= 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return count_ <= 0; });
}

Error TaskGroup::Go(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  try {
    threads_.emplace_back(std::move(fn));
  } catch (const std::system_error& e) {
    return ErrCannotStartTask(e);
  }
  return Error();
}

void TaskGroup::Wait() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

}  // namespace ostra

// Thread starting and joining helpers, and the threads Go reuses.
#include "internal/base/task.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>

namespace ostra {

namespace {

// A thread whose task has ended waits this long for the next one, then ends.
constexpr auto kIdleThreadLife = std::chrono::seconds(10);
// At most this many threads wait for work; a thread past them ends at once.
constexpr size_t kMaxIdleThreads = 64;

// A waiting thread; Go hands it a task under the pool's lock.
struct IdleThread {
  std::condition_variable cv;
  std::function<void()> task;
};

struct ThreadPool {
  std::mutex mu;                    // guards idle and every IdleThread's task
  std::vector<IdleThread*> idle;    // most recently parked last
};

// The pool is never destroyed: parked threads use it until the process
// ends. A child of fork() starts with a fresh one, as none of the parent's
// threads exists there.
std::atomic<ThreadPool*> pool{nullptr};

ThreadPool& Pool() {
  static std::once_flag once;
  std::call_once(once, [] {
    pool.store(new ThreadPool);
    pthread_atfork(nullptr, nullptr, [] { pool.store(new ThreadPool); });
  });
  return *pool.load();
}

void RunTasks(std::function<void()> fn) {
  IdleThread self;
  for (;;) {
    fn();
    fn = nullptr;  // what the task holds goes now, not when the next one comes
    ThreadPool& p = Pool();
    std::unique_lock<std::mutex> lock(p.mu);
    if (p.idle.size() >= kMaxIdleThreads) return;
    p.idle.push_back(&self);
    if (!self.cv.wait_for(lock, kIdleThreadLife, [&self] { return self.task != nullptr; })) {
      p.idle.erase(std::find(p.idle.begin(), p.idle.end(), &self));
      return;
    }
    fn = std::move(self.task);
    self.task = nullptr;
  }
}

}  // namespace

void Go(std::function<void()> fn) {
  {
    ThreadPool& p = Pool();
    std::lock_guard<std::mutex> lock(p.mu);
    if (!p.idle.empty()) {
      IdleThread* t = p.idle.back();
      p.idle.pop_back();
      t->task = std::move(fn);
      t->cv.notify_one();
      return;
    }
  }
  std::thread(RunTasks, std::move(fn)).detach();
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

void TaskGroup::Go(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  threads_.emplace_back(std::move(fn));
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

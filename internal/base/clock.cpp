// The real clock's timer thread and the fake clock's manual timers.
#include "internal/base/clock.h"

#include <thread>

#include "internal/base/task.h"

namespace ostra {
namespace {

// TimerService fires real timers from one thread, earliest first: a
// channel's timer sends the time, a function's timer runs the function there
// (outside the lock, so that it may stop timers or set new ones).
class TimerService final : public Clock {
 public:
  TimerService() : thread_([this] { Loop(); }) { thread_.detach(); }
  TimePoint Now() override { return std::chrono::system_clock::now(); }
  ChanPtr<TimePoint> After(Duration d) override {
    auto ch = MakeChan<TimePoint>(1);
    add(d, Entry{ch, nullptr, 0});
    return ch;
  }
  std::function<void()> AfterFunc(Duration d, std::function<void()> fn) override {
    auto [due, id] = add(d, Entry{nullptr, std::move(fn), 0});
    return [this, due = due, id = id] {
      // A stopped timer leaves the table at once, not when it falls due.
      std::lock_guard<std::mutex> lock(mu_);
      auto [first, last] = timers_.equal_range(due);
      for (auto it = first; it != last; ++it) {
        if (it->second.id == id) {
          timers_.erase(it);
          return;
        }
      }
    };
  }

 private:
  struct Entry {
    ChanPtr<TimePoint> ch;     // a channel's timer, or
    std::function<void()> fn;  // a function's timer, with
    uint64_t id;               // its number, for stopping a function's timer
  };
  using Due = std::chrono::steady_clock::time_point;

  // add files a timer and returns when it is due and its number.
  std::pair<Due, uint64_t> add(Duration d, Entry e) {
    auto due = std::chrono::steady_clock::now() + d;
    std::lock_guard<std::mutex> lock(mu_);
    e.id = ++next_id_;
    bool earliest = timers_.empty() || due < timers_.begin()->first;
    const uint64_t id = e.id;
    timers_.emplace(due, std::move(e));
    if (earliest) cv_.notify_one();
    return {due, id};
  }

  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto due = timers_.begin()->first;
      if (std::chrono::steady_clock::now() < due) {
        cv_.wait_until(lock, due);
        continue;
      }
      Entry e = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
      if (e.ch) {
        e.ch->TrySend(std::chrono::system_clock::now());
        continue;
      }
      lock.unlock();
      e.fn();
      e.fn = nullptr;  // what it holds goes before the lock is taken again
      lock.lock();
    }
  }
  std::mutex mu_;  // guards timers_, next_id_
  std::condition_variable cv_;
  std::multimap<Due, Entry> timers_;
  uint64_t next_id_ = 0;
  std::thread thread_;
};

}  // namespace

std::function<void()> Clock::AfterFunc(Duration d, std::function<void()> fn) {
  auto timer = After(d);
  auto stop = MakeChan<Unit>(0);
  auto shared_fn = std::make_shared<std::function<void()>>(std::move(fn));
  Error err = Go([timer, stop, shared_fn] {
    std::optional<TimePoint> fired;
    std::optional<Unit> stopped;
    if (Select({OnRecv(timer, &fired), OnRecv(stop, &stopped)}).index == 0) (*shared_fn)();
  });
  // With no thread to wait on this clock, the real clock's timer thread
  // (which starts none) runs fn after the same time instead of never.
  if (err) return RealClock().AfterFunc(d, [shared_fn] { (*shared_fn)(); });
  return [stop] { stop->Close(); };
}

Clock& RealClock() {
  // Never destroyed: detached tasks may still use timers while the process exits.
  static TimerService* service = new TimerService();
  return *service;
}

TimePoint FakeClock::Now() {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

ChanPtr<TimePoint> FakeClock::After(Duration d) {
  auto ch = MakeChan<TimePoint>(1);
  std::lock_guard<std::mutex> lock(mu_);
  if (d <= Duration::zero()) {
    ch->TrySend(now_);
    return ch;
  }
  timers_.emplace(now_ + std::chrono::duration_cast<TimePoint::duration>(d), ch);
  timers_changed_.notify_all();
  return ch;
}

void FakeClock::Advance(Duration d) { Set(Now() + std::chrono::duration_cast<TimePoint::duration>(d)); }

void FakeClock::Set(TimePoint t) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = t;
  while (!timers_.empty() && timers_.begin()->first <= now_) {
    timers_.begin()->second->TrySend(now_);
    timers_.erase(timers_.begin());
  }
  timers_changed_.notify_all();
}

void FakeClock::WaitForTimers(size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  timers_changed_.wait(lock, [&] { return timers_.size() >= n; });
}

size_t FakeClock::PendingTimers() {
  std::lock_guard<std::mutex> lock(mu_);
  return timers_.size();
}

}  // namespace ostra

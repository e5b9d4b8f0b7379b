// The real clock's timer thread and the fake clock's manual timers.
#include "internal/base/clock.h"

#include <thread>

namespace ostra {
namespace {

// TimerService fires real timers from one thread, earliest first.
class TimerService final : public Clock {
 public:
  TimerService() : thread_([this] { Loop(); }) { thread_.detach(); }
  TimePoint Now() override { return std::chrono::system_clock::now(); }
  ChanPtr<TimePoint> After(Duration d) override {
    auto ch = MakeChan<TimePoint>(1);
    auto due = std::chrono::steady_clock::now() + d;
    std::lock_guard<std::mutex> lock(mu_);
    bool earliest = timers_.empty() || due < timers_.begin()->first;
    timers_.emplace(due, ch);
    if (earliest) cv_.notify_one();
    return ch;
  }

 private:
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
      auto ch = timers_.begin()->second;
      timers_.erase(timers_.begin());
      ch->TrySend(std::chrono::system_clock::now());
    }
  }
  std::mutex mu_;  // guards timers_
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, ChanPtr<TimePoint>> timers_;
  std::thread thread_;
};

}  // namespace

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

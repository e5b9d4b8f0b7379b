// The clock interface: time and timers behind one seam, so that rolling logs,
// pings and back-off can be tested by moving a FakeClock instead of waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "internal/base/chan.h"

namespace ostra {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  // Now returns the current wall-clock time.
  virtual TimePoint Now() = 0;
  // After returns a channel (capacity 1) that receives the time once `d` has passed.
  virtual ChanPtr<TimePoint> After(Duration d) = 0;
  // Sleep blocks for `d`.
  void Sleep(Duration d) { After(d)->Recv(); }
  // AfterFunc runs fn once `d` has passed, unless the returned stop function
  // is called first (stop may be called any number of times, also from fn).
  // fn must be short: the real clock runs it on its timer thread. This one
  // waits in a task of its own; the real clock keeps no task per timer.
  virtual std::function<void()> AfterFunc(Duration d, std::function<void()> fn);
};

// RealClock is the system clock; its timers are served by one background thread.
Clock& RealClock();

// FastClock is real time whose timers fire after 1/divisor of their duration:
// for tests and fuzz targets that need pauses and ticks to happen, but soon.
class FastClock final : public Clock {
 public:
  explicit FastClock(int divisor = 1000) : divisor_(divisor) {}
  TimePoint Now() override { return RealClock().Now(); }
  ChanPtr<TimePoint> After(Duration d) override { return RealClock().After(d / divisor_); }
  std::function<void()> AfterFunc(Duration d, std::function<void()> fn) override {
    return RealClock().AfterFunc(d / divisor_, std::move(fn));
  }

 private:
  int divisor_;
};

// FakeClock only moves when told to; timers fire during Advance/Set.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start) : now_(start) {}
  TimePoint Now() override;
  ChanPtr<TimePoint> After(Duration d) override;
  // Advance moves time forward by d, firing every timer that falls due.
  void Advance(Duration d);
  // Set moves time to t (never backwards for timers), firing due timers.
  void Set(TimePoint t);
  // WaitForTimers blocks until at least n timers are pending (test sync).
  void WaitForTimers(size_t n);
  size_t PendingTimers();

 private:
  std::mutex mu_;  // guards now_, timers_
  std::condition_variable timers_changed_;
  TimePoint now_;
  std::multimap<TimePoint, ChanPtr<TimePoint>> timers_;
};

}  // namespace ostra

// ClockTimer runs a callback on an event loop once a duration has passed on
// a tunnel's Clock: with the real clock it is a timer of the loop; with any
// other clock (a test's fake or fast clock) a waiting thread of its own takes
// the clock's timer channel and hands the firing to the loop.
//
// Arm, Cancel and destruction run on the loop thread; the callback runs there.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/evloop/loop.h"

namespace ostra::websockets {

class ClockTimer {
 public:
  using Fired = std::function<void(TimePoint when)>;
  ClockTimer(evloop::Loop& loop, Clock* clock, Fired fired);
  ~ClockTimer();
  ClockTimer(const ClockTimer&) = delete;
  ClockTimer& operator=(const ClockTimer&) = delete;

  // Arm (re)starts the timer; the clock's timer is taken before Arm returns.
  void Arm(Duration d);
  // Cancel disarms it; a firing already handed to the loop is dropped.
  void Cancel();
  bool Armed() const { return armed_; }

 private:
  void Wait();

  evloop::Loop& loop_;
  Clock* clock_;
  std::shared_ptr<Fired> fired_;
  bool armed_ = false;
  std::unique_ptr<evloop::Timer> timer_;  // with the real clock

  // With another clock: the waiting thread and what it waits for.
  struct Shared {
    std::mutex mu;  // guards the fields below
    std::condition_variable changed;
    uint64_t gen = 0;          // bumped by every Arm and Cancel
    ChanPtr<TimePoint> timer;  // the clock's channel of the current arming
    ChanPtr<Unit> kick;        // closed to make the waiter look again
    bool stop = false;
    uint64_t loop_gen = 0;     // what the loop thread last armed (loop thread only)
  };
  std::shared_ptr<Shared> shared_;
  std::thread waiter_;
};

}  // namespace ostra::websockets

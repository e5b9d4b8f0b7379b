// ClockTimer: a loop timer for the real clock, a waiting thread for others.
#include "internal/websockets/clock_timer.h"

namespace ostra::websockets {

// Only the process's real clock gets a loop timer; any other Clock is served by a thread of this
// object that receives from the clock's After channel.
ClockTimer::ClockTimer(evloop::Loop& loop, Clock* clock, Fired fired)
    : loop_(loop), clock_(clock), fired_(std::make_shared<Fired>(std::move(fired))) {
  if (clock_ == &RealClock()) {
    timer_ = std::make_unique<evloop::Timer>(loop_, [this] {
      // Cleared before the callback runs, so the callback sees Armed() false and may arm again.
      armed_ = false;
      (*fired_)(clock_->Now());
    });
    return;
  }
  shared_ = std::make_shared<Shared>();
  // kick is never sent on, only closed: closing it wakes the waiter's Select so it rereads the
  // shared state.
  shared_->kick = MakeChan<Unit>(0);
  waiter_ = std::thread([this] { Wait(); });
}

ClockTimer::~ClockTimer() {
  if (!shared_) return;
  {
    // Setting stop and closing kick under the lock reaches the waiter both in the condition wait
    // and in Select; the join must come before members go away, since the waiter uses this.
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->stop = true;
    shared_->kick->Close();
  }
  shared_->changed.notify_all();
  waiter_.join();
}

void ClockTimer::Arm(Duration d) {
  armed_ = true;
  if (timer_) {
    timer_->ArmAfter(d);
    return;
  }
  // After is called on the calling thread before Arm returns, so the clock's timer exists from
  // then on.
  ChanPtr<TimePoint> ch = clock_->After(d);
  std::lock_guard<std::mutex> lock(shared_->mu);
  // The new generation makes stale any firing the waiter already took for an earlier arming, both
  // at its own check and in the posted check.
  ++shared_->gen;
  shared_->loop_gen = shared_->gen;
  shared_->timer = std::move(ch);
  shared_->kick->Close();
  shared_->kick = MakeChan<Unit>(0);
  shared_->changed.notify_all();
}

void ClockTimer::Cancel() {
  armed_ = false;
  if (timer_) {
    timer_->Cancel();
    return;
  }
  std::lock_guard<std::mutex> lock(shared_->mu);
  ++shared_->gen;
  shared_->loop_gen = shared_->gen;
  // No notify is needed: with timer null the waiter's wait condition stays false, and a waiter in
  // Select leaves through the closed kick.
  shared_->timer = nullptr;
  shared_->kick->Close();
  shared_->kick = MakeChan<Unit>(0);
}

void ClockTimer::Wait() {
  std::shared_ptr<Shared> shared = shared_;
  for (;;) {
    uint64_t gen;
    ChanPtr<TimePoint> timer;
    ChanPtr<Unit> kick;
    {
      std::unique_lock<std::mutex> lock(shared->mu);
      shared->changed.wait(lock, [&] { return shared->stop || shared->timer; });
      if (shared->stop) return;
      gen = shared->gen;
      timer = shared->timer;
      kick = shared->kick;
    }
    std::optional<TimePoint> when;
    std::optional<Unit> kicked;
    // Index 0 is the timer; any other result (the closed kick) sends the waiter back to reread the
    // state.
    if (Select({OnRecv(timer, &when), OnRecv(kick, &kicked)}).index != 0) continue;
    {
      std::lock_guard<std::mutex> lock(shared->mu);
      if (shared->stop) return;
      // An Arm or Cancel came between Select and this lock, so this firing is dropped.
      if (shared->gen != gen) continue;
      shared->timer = nullptr;
    }
    TimePoint t = when.value_or(TimePoint{});
    std::shared_ptr<Fired> fired = fired_;
    // The loop drops the firing when the timer was armed again or cancelled
    // meanwhile, or is gone (the waiter is joined before that).
    std::weak_ptr<Shared> weak = shared;
    loop_.Post([this, weak, gen, t, fired] {
      auto s = weak.lock();
      if (!s) return;
      {
        std::lock_guard<std::mutex> lock(s->mu);
        // loop_gen is written only by Arm and Cancel, so this check on the loop thread drops
        // firings overtaken there.
        if (s->loop_gen != gen || s->stop) return;
      }
      armed_ = false;
      (*fired)(t);
    });
  }
}

}  // namespace ostra::websockets

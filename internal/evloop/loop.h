// An event loop owned by one thread: level-triggered readiness of
// descriptors (sockets on Windows), work posted from any thread, and timers
// on the steady clock. The OS part (epoll on Linux, WSAPoll on Windows)
// lives in loop_linux.cpp / loop_windows.cpp; loop.cpp holds the rest.
//
// Everything that belongs to a loop (watchers, timers, connects) is created,
// changed and destroyed on the loop's own thread, from its callbacks; only
// Post, Stop and InLoop may be called from other threads. Callbacks run one at
// a time on the loop thread, so state reached only from them needs no lock.
//
// Use:
//   auto loop = Loop::Start("engine");          // its thread runs from here on
//   loop->Post([&] { ... watchers, timers ... });
//   loop->Stop();                                // no callback runs after it returns
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"

namespace ostra::evloop {

using Clock = std::chrono::steady_clock;
using Callback = std::function<void()>;

// Readiness bits passed to a watcher's callback and used as its interest.
inline constexpr uint32_t kReadable = 1;
inline constexpr uint32_t kWritable = 2;
// kHangup and kError are reported whether asked for or not.
inline constexpr uint32_t kHangup = 4;
inline constexpr uint32_t kError = 8;

class Timer;
class Watcher;

class Loop : public std::enable_shared_from_this<Loop> {
 public:
  // Start creates the loop and runs it on a thread of its own (named after
  // `name` for debuggers, at most 15 characters used).
  static Result<std::shared_ptr<Loop>> Start(const std::string& name = "evloop");
  // The destructor stops the loop. It must not run on the loop's own thread.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Post queues fn to run on the loop thread, after the work posted before
  // it (from the same thread). False when the loop has stopped: fn is dropped.
  bool Post(Callback fn);
  // Stop ends the loop: from another thread it waits until the thread has
  // ended, and no callback runs after it returns; from the loop thread it
  // ends the loop after the running callback. Work still queued is dropped.
  void Stop();
  // InLoop reports whether the caller runs on the loop thread.
  bool InLoop() const { return std::this_thread::get_id() == thread_id_.load(); }
  // Now returns the steady clock's time, read once per turn of the loop.
  Clock::time_point Now() const { return now_; }
  // Stopped reports whether Stop was called.
  bool Stopped() const { return stopping_.load(); }

  // Counters for tests and benchmarks (loop thread only).
  size_t WatcherCount() const { return watchers_.size(); }
  // Turns counts the returns from the OS wait since the start.
  uint64_t Turns() const { return turns_; }
  size_t TimerCount() const { return heap_.size(); }

 private:
  friend class Timer;
  friend class Watcher;
  struct Poller;  // the OS part: its wait primitive and wake-up object
  Loop();
  // Wake makes the loop's wait return (any thread).
  void Wake();
  // Dispatch runs the callback of watcher `id` with the OS-reported `events`
  // limited to its interest; a watcher gone since the wait is skipped.
  void Dispatch(uint64_t id, uint32_t events);
  void Run();
  void RunPosted();
  void RunTimers();
  int NextTimeoutMs() const;
  // The timer heap: earliest deadline first, ties in order of arming.
  void HeapPush(Timer* t);
  void HeapRemove(Timer* t);
  void HeapUp(size_t i);
  void HeapDown(size_t i);
  bool HeapLess(size_t a, size_t b) const;
  void HeapSwap(size_t a, size_t b);

  std::unique_ptr<Poller> poller_;  // created by Start, freed by the destructor
  std::thread thread_;
  std::atomic<std::thread::id> thread_id_{};
  std::atomic<bool> stopping_{false};
  Clock::time_point now_ = Clock::now();
  uint64_t turns_ = 0;  // returns from the OS wait (loop thread)

  mutable std::mutex mu_;           // guards posted_ and wake_pending_
  std::vector<Callback> posted_;    // work waiting for the loop thread
  bool wake_pending_ = false;       // Wake was called since the last drain

  // Loop-thread state.
  uint64_t next_watcher_id_ = 1;
  std::unordered_map<uint64_t, Watcher*> watchers_;  // by id; an event for a gone id is skipped
  std::vector<Timer*> heap_;
  uint64_t next_timer_seq_ = 0;
  // A watcher or timer destroyed by its own running callback leaves the
  // callback here, destroyed once it has returned.
  const void* running_ = nullptr;
  std::unique_ptr<std::function<void(uint32_t)>> dead_io_;
  std::unique_ptr<Callback> dead_timer_;
};

// Watcher delivers the readiness of one descriptor to a callback on the loop
// (level-triggered: the callback runs each turn while the interest is ready).
// The descriptor stays the caller's; destroy the watcher before closing it.
// On Windows the descriptor is a Winsock SOCKET passed as an int (kernel
// handles fit in 32 bits); other handles cannot be watched there.
// A callback may destroy its own watcher (or timer).
class Watcher {
 public:
  using IoCallback = std::function<void(uint32_t events)>;
  Watcher(Loop& loop, int fd, IoCallback cb);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  // SetInterest chooses kReadable and/or kWritable (0: none; hang-ups and
  // errors are still delivered). An error of the kernel is returned (on
  // Windows: the descriptor is not a socket).
  Error SetInterest(uint32_t interest);
  uint32_t Interest() const { return interest_; }
  int Fd() const { return fd_; }

 private:
  friend class Loop;
  Loop& loop_;
  const int fd_;
  const uint64_t id_;
  std::unique_ptr<IoCallback> cb_;  // on the heap: it outlives the watcher while it runs
  uint32_t interest_ = 0;
  bool registered_ = false;
};

// Timer runs a callback once at a deadline, on the loop. It may be armed
// again (from its own callback too) and cancelled; destroying it cancels it.
class Timer {
 public:
  Timer(Loop& loop, Callback cb);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  // ArmAt sets (or moves) the deadline; ArmAfter counts from Loop::Now().
  void ArmAt(Clock::time_point deadline);
  void ArmAfter(std::chrono::nanoseconds delay) {
    ArmAt(loop_.Now() + std::chrono::duration_cast<Clock::duration>(delay));
  }
  // Cancel disarms the timer; false when it was not armed.
  bool Cancel();
  bool Armed() const { return index_ != kNotArmed; }
  Clock::time_point Deadline() const { return deadline_; }

 private:
  friend class Loop;
  static constexpr size_t kNotArmed = SIZE_MAX;
  Loop& loop_;
  std::unique_ptr<Callback> cb_;  // on the heap: it outlives the timer while it runs
  Clock::time_point deadline_{};
  uint64_t seq_ = 0;
  size_t index_ = kNotArmed;  // place in the loop's heap
};

// StartSockets readies the system's socket layer once per process
// (Winsock on Windows; nothing to do on Linux) and returns its error, the
// same on every call. Loop::Start and Connect::Start call it; code that opens
// sockets without either calls it first.
Error StartSockets();

// SharedLoops returns the process's loops: at most one per core and at most
// `max` in all, started on first use and kept for the life of the process.
const std::vector<std::shared_ptr<Loop>>& SharedLoops(size_t max = 4);
// PickLoop returns one of the shared loops, in turn.
Loop& PickLoop();

}  // namespace ostra::evloop

// Cancellation tokens: a Context is cancelled once (by its own cancel, its
// parent's, or a deadline) and tells waiters through a channel that closes.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/error.h"

namespace ostra {

class Clock;

// The errors a cancelled Context reports.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  // Background is never cancelled.
  static Context Background();
  // WithCancel returns a child that is cancelled with its parent or by Cancel.
  static Context WithCancel(const Context& parent);
  // WithTimeout returns a child that cancels itself with ErrDeadlineExceeded
  // after `timeout` on `clock`.
  static Context WithTimeout(const Context& parent, Clock& clock, std::chrono::nanoseconds timeout);

  // Cancel cancels this context and its children (no-op when already done).
  void Cancel(Error cause = ErrCanceled) const;
  // Done returns a channel that is closed once the context is cancelled.
  Chan<Unit>* Done() const;
  // Err returns the empty error while the context is live, else its cause.
  Error Err() const;
  bool Cancelled() const { return static_cast<bool>(Err()); }
  // Wait blocks until the context is cancelled.
  void Wait() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// SleepFor waits `d` on `clock`; false when ctx was cancelled first.
bool SleepFor(const Context& ctx, Clock& clock, std::chrono::nanoseconds d);

}  // namespace ostra

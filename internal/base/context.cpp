// Context state: a done channel closed exactly once, the cause, and children.
#include "internal/base/context.h"

#include "internal/base/clock.h"
#include "internal/base/task.h"

namespace ostra {

const Error ErrCanceled = NewError("context canceled");
const Error ErrDeadlineExceeded = NewError("context deadline exceeded");

struct Context::State {
  Chan<Unit> done{0};
  std::mutex mu;                               // guards err, children, stop_timer
  Error err;                                   // set once, on cancel
  std::vector<std::weak_ptr<State>> children;  // cancelled with this one
  std::function<void()> stop_timer;            // a deadline's timer, stopped on cancel

  void Cancel(const Error& cause) {
    std::vector<std::weak_ptr<State>> kids;
    std::function<void()> stop;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (err) return;
      err = cause;
      kids.swap(children);
      stop.swap(stop_timer);
    }
    done.Close();
    if (stop) stop();
    for (auto& k : kids) {
      if (auto child = k.lock()) child->Cancel(cause);
    }
  }
  // SetTimer keeps the deadline's stop function, or calls it at once when the
  // context is already cancelled.
  void SetTimer(std::function<void()> stop) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!err) {
        stop_timer = std::move(stop);
        return;
      }
    }
    stop();
  }
};

Context Context::Background() {
  static const std::shared_ptr<State> background = std::make_shared<State>();
  return Context(background);
}

Context Context::WithCancel(const Context& parent) {
  auto child = std::make_shared<State>();
  Error parent_err;
  {
    std::lock_guard<std::mutex> lock(parent.s_->mu);
    parent_err = parent.s_->err;
    if (!parent_err) {
      auto& kids = parent.s_->children;
      std::erase_if(kids, [](const std::weak_ptr<State>& w) { return w.expired(); });
      kids.push_back(child);
    }
  }
  if (parent_err) child->Cancel(parent_err);
  return Context(child);
}

Context Context::WithTimeout(const Context& parent, Clock& clock, std::chrono::nanoseconds timeout) {
  Context ctx = WithCancel(parent);
  // The clock cancels the context when the time is up; a context cancelled
  // earlier stops its timer, so that nothing of it waits until then.
  std::weak_ptr<State> weak = ctx.s_;
  ctx.s_->SetTimer(clock.AfterFunc(timeout, [weak] {
    if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded);
  }));
  return ctx;
}

void Context::Cancel(Error cause) const { s_->Cancel(cause ? cause : ErrCanceled); }
Chan<Unit>* Context::Done() const { return &s_->done; }

Error Context::Err() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->err;
}

void Context::Wait() const { s_->done.Recv(); }

bool SleepFor(const Context& ctx, Clock& clock, std::chrono::nanoseconds d) {
  auto timer = clock.After(d);
  std::optional<TimePoint> fired;
  std::optional<Unit> cancelled;
  return Select({OnRecv(timer, &fired), OnRecv(ctx.Done(), &cancelled)}).index == 0;
}

}  // namespace ostra

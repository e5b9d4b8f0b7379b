// The portable part of the event loop: posted work, the timer heap (whose
// entries know their own place, so that cancelling or moving one costs
// O(log n)), the dispatch of readiness to watchers and the shared loops. The
// wait itself and the wake-up are the OS part (loop_linux.cpp,
// loop_windows.cpp).
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "internal/evloop/loop.h"

namespace ostra::evloop {

bool Loop::Post(Callback fn) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_.load()) return false;
    posted_.push_back(std::move(fn));
    // One wake-up serves every post until the loop drains the queue.
    wake = !wake_pending_;
    wake_pending_ = true;
  }
  if (wake) Wake();
  return true;
}

void Loop::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_.store(true);
  }
  Wake();
  if (!InLoop() && thread_.joinable()) thread_.join();
}

void Loop::Dispatch(uint64_t id, uint32_t events) {
  // A watcher removed by an earlier callback of this turn is skipped.
  auto it = watchers_.find(id);
  if (it == watchers_.end()) return;
  Watcher* w = it->second;
  const uint32_t ready = events & (w->interest_ | kHangup | kError);
  if (ready == 0) return;
  running_ = w;
  (*w->cb_)(ready);
  running_ = nullptr;
  dead_io_.reset();
}

void Loop::RunPosted() {
  std::vector<Callback> work;
  {
    std::lock_guard<std::mutex> lock(mu_);
    work.swap(posted_);
    wake_pending_ = false;
  }
  for (Callback& fn : work) {
    if (stopping_.load()) return;
    fn();
  }
}

void Loop::RunTimers() {
  now_ = Clock::now();
  // Timers armed by these callbacks for a deadline already passed run on the
  // next turn, so a timer that re-arms itself at once cannot starve the loop.
  const uint64_t last_seq = next_timer_seq_;
  while (!heap_.empty() && heap_[0]->deadline_ <= now_ && heap_[0]->seq_ < last_seq) {
    if (stopping_.load()) return;
    Timer* t = heap_[0];
    HeapRemove(t);
    running_ = t;
    (*t->cb_)();
    running_ = nullptr;
    dead_timer_.reset();
  }
}

int Loop::NextTimeoutMs() const {
  {
    // Work posted while the last turn ran callbacks: do not sleep.
    std::lock_guard<std::mutex> lock(mu_);
    if (!posted_.empty()) return 0;
  }
  if (heap_.empty()) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(heap_[0]->deadline_ - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
}

bool Loop::HeapLess(size_t a, size_t b) const {
  const Timer* x = heap_[a];
  const Timer* y = heap_[b];
  return x->deadline_ < y->deadline_ || (x->deadline_ == y->deadline_ && x->seq_ < y->seq_);
}

void Loop::HeapSwap(size_t a, size_t b) {
  std::swap(heap_[a], heap_[b]);
  heap_[a]->index_ = a;
  heap_[b]->index_ = b;
}

void Loop::HeapUp(size_t i) {
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (!HeapLess(i, parent)) break;
    HeapSwap(i, parent);
    i = parent;
  }
}

void Loop::HeapDown(size_t i) {
  for (;;) {
    size_t l = 2 * i + 1, r = l + 1, m = i;
    if (l < heap_.size() && HeapLess(l, m)) m = l;
    if (r < heap_.size() && HeapLess(r, m)) m = r;
    if (m == i) return;
    HeapSwap(i, m);
    i = m;
  }
}

void Loop::HeapPush(Timer* t) {
  t->index_ = heap_.size();
  heap_.push_back(t);
  HeapUp(t->index_);
}

void Loop::HeapRemove(Timer* t) {
  size_t i = t->index_;
  size_t last = heap_.size() - 1;
  if (i != last) HeapSwap(i, last);
  heap_.pop_back();
  t->index_ = Timer::kNotArmed;
  if (i < heap_.size()) {
    Timer* moved = heap_[i];
    HeapUp(i);
    HeapDown(moved->index_);
  }
}

Watcher::Watcher(Loop& loop, int fd, IoCallback cb)
    : loop_(loop), fd_(fd), id_(loop.next_watcher_id_++), cb_(std::make_unique<IoCallback>(std::move(cb))) {
  loop_.watchers_.emplace(id_, this);
}

Timer::Timer(Loop& loop, Callback cb) : loop_(loop), cb_(std::make_unique<Callback>(std::move(cb))) {}

Timer::~Timer() {
  Cancel();
  if (loop_.running_ == this) loop_.dead_timer_ = std::move(cb_);
}

void Timer::ArmAt(Clock::time_point deadline) {
  if (Armed()) loop_.HeapRemove(this);
  deadline_ = deadline;
  seq_ = loop_.next_timer_seq_++;
  loop_.HeapPush(this);
}

bool Timer::Cancel() {
  if (!Armed()) return false;
  loop_.HeapRemove(this);
  return true;
}

const std::vector<std::shared_ptr<Loop>>& SharedLoops(size_t max) {
  static std::once_flag once;
  static auto* loops = new std::vector<std::shared_ptr<Loop>>();  // kept for the life of the process
  std::call_once(once, [max] {
    size_t n = std::max<size_t>(1, std::min<size_t>(std::thread::hardware_concurrency(), std::max<size_t>(max, 1)));
    for (size_t i = 0; i < n; ++i) {
      auto loop = Loop::Start("evloop-" + std::to_string(i));
      if (!loop.ok()) {
        std::fprintf(stderr, "evloop: %s\n", loop.error().Text().c_str());
        std::abort();
      }
      loops->push_back(std::move(loop.value()));
    }
  });
  return *loops;
}

Loop& PickLoop() {
  static std::atomic<size_t> next{0};
  const auto& loops = SharedLoops();
  return *loops[next.fetch_add(1) % loops.size()];
}

}  // namespace ostra::evloop

// The Linux event loop: epoll for descriptors and an eventfd that wakes the
// loop for posted work and for Stop; timers in a binary heap whose entries
// know their own place, so that cancelling or moving one costs O(log n).
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "internal/base/format.h"
#include "internal/base/oserror.h"
#include "internal/evloop/loop.h"

namespace ostra::evloop {

namespace {

constexpr int kMaxEvents = 256;

uint32_t ToEpoll(uint32_t interest) {
  uint32_t ev = 0;
  if (interest & kReadable) ev |= EPOLLIN | EPOLLRDHUP;
  if (interest & kWritable) ev |= EPOLLOUT;
  return ev;
}

uint32_t FromEpoll(uint32_t ev) {
  uint32_t out = 0;
  if (ev & (EPOLLIN | EPOLLRDHUP)) out |= kReadable;
  if (ev & EPOLLOUT) out |= kWritable;
  if (ev & EPOLLHUP) out |= kHangup;
  if (ev & EPOLLERR) out |= kError;
  return out;
}

}  // namespace

Result<std::shared_ptr<Loop>> Loop::Start(const std::string& name) {
  std::shared_ptr<Loop> loop(new Loop());
  loop->epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (loop->epoll_fd_ < 0) return Errorf("epoll_create1: %s", ErrnoText(errno));
  loop->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (loop->wake_fd_ < 0) return Errorf("eventfd: %s", ErrnoText(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // id 0 is the wake-up descriptor
  if (::epoll_ctl(loop->epoll_fd_, EPOLL_CTL_ADD, loop->wake_fd_, &ev) != 0) {
    return Errorf("epoll_ctl: %s", ErrnoText(errno));
  }
  Loop* raw = loop.get();
  loop->thread_ = std::thread([raw, name] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    raw->Run();
  });
  loop->thread_id_.store(loop->thread_.get_id());
  return loop;
}

Loop::~Loop() {
  if (InLoop()) {
    std::fprintf(stderr, "evloop: a loop was destroyed on its own thread\n");
    std::abort();
  }
  Stop();
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  // Work that never ran is dropped here, off the (ended) loop thread.
  std::vector<Callback> dropped;
  std::lock_guard<std::mutex> lock(mu_);
  dropped.swap(posted_);
}

bool Loop::Post(Callback fn) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_.load()) return false;
    posted_.push_back(std::move(fn));
    // One write wakes the loop for every post until it drains the queue.
    wake = !wake_pending_;
    wake_pending_ = true;
  }
  if (wake) {
    uint64_t one = 1;
    ssize_t r = ::write(wake_fd_, &one, sizeof one);
    (void)r;  // a counter at its maximum already wakes the loop
  }
  return true;
}

void Loop::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_.store(true);
  }
  uint64_t one = 1;
  ssize_t r = ::write(wake_fd_, &one, sizeof one);
  (void)r;
  if (!InLoop() && thread_.joinable()) thread_.join();
}

void Loop::Run() {
  epoll_event events[kMaxEvents];
  while (!stopping_.load()) {
    int n = ::epoll_wait(epoll_fd_, events, kMaxEvents, NextTimeoutMs());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "evloop: epoll_wait: %s\n", ErrnoText(errno).c_str());
      std::abort();
    }
    now_ = Clock::now();
    for (int i = 0; i < n && !stopping_.load(); ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == 0) {
        uint64_t count;
        ssize_t r = ::read(wake_fd_, &count, sizeof count);
        (void)r;
        continue;
      }
      // A watcher removed by an earlier callback of this turn is skipped.
      auto it = watchers_.find(id);
      if (it == watchers_.end()) continue;
      Watcher* w = it->second;
      const uint32_t ready = FromEpoll(events[i].events) & (w->interest_ | kHangup | kError);
      if (ready != 0) {
        running_ = w;
        (*w->cb_)(ready);
        running_ = nullptr;
        dead_io_.reset();
      }
    }
    if (stopping_.load()) break;
    RunTimers();
    RunPosted();
  }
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

Watcher::~Watcher() {
  if (registered_) ::epoll_ctl(loop_.epoll_fd_, EPOLL_CTL_DEL, fd_, nullptr);
  loop_.watchers_.erase(id_);
  if (loop_.running_ == this) loop_.dead_io_ = std::move(cb_);
}

Error Watcher::SetInterest(uint32_t interest) {
  interest &= kReadable | kWritable;
  if (registered_ && interest == interest_) return Error();
  epoll_event ev{};
  ev.events = ToEpoll(interest);
  ev.data.u64 = id_;
  int r = ::epoll_ctl(loop_.epoll_fd_, registered_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd_, &ev);
  if (r != 0) return Errorf("epoll_ctl fd %d: %s", fd_, ErrnoText(errno));
  registered_ = true;
  interest_ = interest;
  return Error();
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

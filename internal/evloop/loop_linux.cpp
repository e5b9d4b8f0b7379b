// The Linux part of the event loop: epoll for descriptors and an eventfd
// that wakes the loop for posted work and for Stop.
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "internal/base/format.h"
#include "internal/base/oserror.h"
#include "internal/evloop/loop.h"

namespace ostra::evloop {

// Both descriptors stay -1 until Start creates them, so the destructor closes only those that were
// opened, even when Start failed halfway.
struct Loop::Poller {
  int epoll_fd = -1;
  int wake_fd = -1;  // eventfd: work was posted, or Stop was called
};

namespace {

// Each wait reports at most 256 events; because readiness is level-triggered, any further ready
// descriptors are reported again on the next turn.
constexpr int kMaxEvents = 256;

uint32_t ToEpoll(uint32_t interest) {
  uint32_t ev = 0;
  // EPOLLRDHUP comes with read interest, and FromEpoll maps it to kReadable. A peer's orderly
  // shutdown therefore reaches the reader as a read of 0 bytes rather than as kHangup.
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

Error StartSockets() { return Error(); }

Loop::Loop() : poller_(std::make_unique<Poller>()) {}

Result<std::shared_ptr<Loop>> Loop::Start(const std::string& name) {
  std::shared_ptr<Loop> loop(new Loop());
  Poller& p = *loop->poller_;
  p.epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (p.epoll_fd < 0) return Errorf("epoll_create1: %s", ErrnoText(errno));
  // Non-blocking, so neither Wake's write nor the drain's read can ever block the caller.
  p.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (p.wake_fd < 0) return Errorf("eventfd: %s", ErrnoText(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  // Watcher ids start at 1 (next_watcher_id_), so 0 can never collide with a watcher.
  ev.data.u64 = 0;  // id 0 is the wake-up descriptor
  if (::epoll_ctl(p.epoll_fd, EPOLL_CTL_ADD, p.wake_fd, &ev) != 0) {
    return Errorf("epoll_ctl: %s", ErrnoText(errno));
  }
  Loop* raw = loop.get();
  loop->thread_ = std::thread([raw, name] {
    // Linux thread names hold 15 characters plus the terminator; pthread_setname_np fails on a
    // longer one.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    raw->Run();
  });
  loop->thread_id_.store(loop->thread_.get_id());
  return loop;
}

Loop::~Loop() {
  // On its own thread, Stop would not join, and the loop would be freed while Run still uses it.
  if (InLoop()) {
    std::fprintf(stderr, "evloop: a loop was destroyed on its own thread\n");
    std::abort();
  }
  Stop();
  if (poller_->epoll_fd >= 0) ::close(poller_->epoll_fd);
  if (poller_->wake_fd >= 0) ::close(poller_->wake_fd);
  // Work that never ran is dropped here, off the (ended) loop thread.
  std::vector<Callback> dropped;
  std::lock_guard<std::mutex> lock(mu_);
  // The lock is declared after `dropped`, so it is released first; the dropped callbacks are then
  // destroyed with mu_ free.
  dropped.swap(posted_);
}

void Loop::Wake() {
  uint64_t one = 1;
  // A write adds 1 to the eventfd counter; one read in Run resets it.
  ssize_t r = ::write(poller_->wake_fd, &one, sizeof one);
  (void)r;  // a counter at its maximum already wakes the loop
}

void Loop::Run() {
  epoll_event events[kMaxEvents];
  while (!stopping_.load()) {
    // NextTimeoutMs gives 0 when work is posted, -1 (block) with no timers, or else milliseconds
    // until the earliest deadline, rounded up.
    int n = ::epoll_wait(poller_->epoll_fd, events, kMaxEvents, NextTimeoutMs());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "evloop: epoll_wait: %s\n", ErrnoText(errno).c_str());
      std::abort();
    }
    now_ = Clock::now();
    ++turns_;
    // stopping_ is checked between events, so a Stop called from a callback ends this turn before
    // the next dispatch.
    for (int i = 0; i < n && !stopping_.load(); ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == 0) {
        uint64_t count;
        // Reading resets the counter to zero; otherwise the level-triggered wake_fd would keep
        // every wait returning at once.
        ssize_t r = ::read(poller_->wake_fd, &count, sizeof count);
        (void)r;
        continue;
      }
      Dispatch(id, FromEpoll(events[i].events));
    }
    if (stopping_.load()) break;
    // Timers run before posted work in each turn, and only after all I/O of the turn has been
    // dispatched.
    RunTimers();
    RunPosted();
  }
}

Watcher::~Watcher() {
  // The descriptor is removed from epoll only if SetInterest ever registered it; the caller must
  // not have closed it yet.
  if (registered_) ::epoll_ctl(loop_.poller_->epoll_fd, EPOLL_CTL_DEL, fd_, nullptr);
  loop_.watchers_.erase(id_);
  // The running callback is still executing, so it is parked in dead_io_ until Dispatch returns.
  if (loop_.running_ == this) loop_.dead_io_ = std::move(cb_);
}

Error Watcher::SetInterest(uint32_t interest) {
  // kHangup and kError are stripped because they are always delivered and have no epoll request
  // bits here.
  interest &= kReadable | kWritable;
  if (registered_ && interest == interest_) return Error();
  epoll_event ev{};
  ev.events = ToEpoll(interest);
  ev.data.u64 = id_;
  int r = ::epoll_ctl(loop_.poller_->epoll_fd, registered_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd_, &ev);
  if (r != 0) return Errorf("epoll_ctl fd %d: %s", fd_, ErrnoText(errno));
  // Set only after a successful epoll_ctl, so a failed first ADD leaves the watcher unregistered
  // and the destructor skips the DEL.
  registered_ = true;
  interest_ = interest;
  return Error();
}

}  // namespace ostra::evloop

// Select: the one place where waiting on channels happens.
#include "internal/base/chan.h"

#include <cstdio>
#include <cstdlib>
#include <random>

namespace ostra {
namespace {

size_t RandomBelow(size_t n) {
  thread_local std::minstd_rand rng(std::random_device{}());
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

void LockAll(const std::vector<chan_detail::ChanBase*>& chans) {
  for (auto* ch : chans) ch->mu.lock();
}
void UnlockAll(const std::vector<chan_detail::ChanBase*>& chans) {
  for (auto it = chans.rbegin(); it != chans.rend(); ++it) (*it)->mu.unlock();
}

}  // namespace

int SelectCases(std::span<SelectCase> cases, bool block) {
  std::vector<chan_detail::ChanBase*> chans;
  chans.reserve(cases.size());
  for (auto& c : cases) {
    if (c.ch) chans.push_back(c.ch);
  }
  std::sort(chans.begin(), chans.end());
  chans.erase(std::unique(chans.begin(), chans.end()), chans.end());
  if (chans.empty()) {
    if (!block) return -1;
    std::fputs("select with no channels would block forever\n", stderr);
    std::abort();
  }

  LockAll(chans);
  // Ready arms are tried from a random start so that none is starved.
  const size_t n = cases.size();
  const size_t start = n > 1 ? RandomBelow(n) : 0;
  for (size_t k = 0; k < n; ++k) {
    size_t i = (start + k) % n;
    SelectCase& c = cases[i];
    if (!c.ch) continue;
    bool closed = false;
    bool done = c.is_send ? c.ch->TrySendLocked(c.slot, &closed) : c.ch->TryRecvLocked(c.slot, &closed);
    if (done) {
      c.closed = closed;
      UnlockAll(chans);
      return static_cast<int>(i);
    }
  }
  if (!block) {
    UnlockAll(chans);
    return -1;
  }

  chan_detail::Waiter waiter;
  for (size_t i = 0; i < n; ++i) {
    if (cases[i].ch) cases[i].ch->EnqueueLocked(&waiter, static_cast<int>(i), cases[i].is_send, cases[i].slot);
  }
  UnlockAll(chans);
  waiter.Wait();

  // Partners reach the waiter only under a channel lock, so once it is gone
  // from every queue it can safely leave the stack.
  LockAll(chans);
  for (auto* ch : chans) ch->DequeueLocked(&waiter);
  UnlockAll(chans);
  int fired = waiter.fired.load();
  cases[fired].closed = waiter.closed;
  return fired;
}

}  // namespace ostra

// The double mapping behind RingQueue: one shared anonymous mapping of the
// ring's size and a second view of its pages right after it, in a reserved
// range of twice that size.
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "tools/devrelay/ring.h"

namespace ostra::devrelay {
namespace {

// The smallest ring; rings are powers of two from here, so whole pages.
constexpr size_t kMinRing = 128u << 10;

// MapRing maps a ring of cap bytes twice in a row; nullptr on failure. The
// second view comes from mremap of the shared anonymous first one (an old size
// of zero maps the same pages again), so no descriptor is needed, not even
// for a moment: a relay out of descriptors still carries its sessions.
char* MapRing(size_t cap) {
  void* range = ::mmap(nullptr, 2 * cap, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (range == MAP_FAILED) return nullptr;
  char* base = static_cast<char*>(range);
  if (::mmap(base, cap, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED ||
      ::mremap(base, 0, cap, MREMAP_MAYMOVE | MREMAP_FIXED, base + cap) == MAP_FAILED) {
    ::munmap(range, 2 * cap);
    return nullptr;
  }
  return base;
}

// RingPool keeps the rings of ended queues (up to kPoolBytes in all) for the
// next ones: a relay serves many sessions one after another, and a ring taken
// from here has its pages in place already, where a fresh one would fault in
// every page again as the stream first passes through it.
class RingPool {
 public:
  static RingPool& Get() {
    static RingPool* pool = new RingPool;  // never destroyed: queues may end during exit
    return *pool;
  }
  // Take returns the smallest kept ring of at least want bytes, or a new one.
  std::pair<char*, size_t> Take(size_t want) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto best = rings_.end();
      for (auto it = rings_.begin(); it != rings_.end(); ++it) {
        if (it->second >= want && (best == rings_.end() || it->second < best->second)) best = it;
      }
      if (best != rings_.end()) {
        auto ring = *best;
        rings_.erase(best);
        bytes_ -= ring.second;
        return ring;
      }
    }
    const size_t cap = std::bit_ceil(want);
    return {MapRing(cap), cap};
  }
  // Give keeps a ring for reuse, or unmaps it when the pool is full.
  void Give(char* base, size_t cap) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (bytes_ + cap <= kPoolBytes) {
        rings_.emplace_back(base, cap);
        bytes_ += cap;
        return;
      }
    }
    ::munmap(base, 2 * cap);
  }

 private:
  static constexpr size_t kPoolBytes = 64u << 20;
  std::mutex mu_;
  std::vector<std::pair<char*, size_t>> rings_;
  size_t bytes_ = 0;
};

}  // namespace

RingQueue::~RingQueue() {
  if (base_ != nullptr) RingPool::Get().Give(base_, cap_);
}

void RingQueue::Release() {
  if (base_ == nullptr || size() != 0) return;
  RingPool::Get().Give(base_, cap_);
  base_ = nullptr;
  cap_ = 1;
  head_ = tail_ = 0;
}

char* RingQueue::Room(size_t n) {
  const size_t live = size();
  if (base_ == nullptr || cap_ - live < n) {
    const size_t want = std::max({live + n, base_ ? 2 * cap_ : size_t{0}, kMinRing});
    auto [grown, cap] = RingPool::Get().Take(want);
    if (grown == nullptr) throw std::bad_alloc();
    if (live > 0) std::memcpy(grown, data(), live);
    if (base_ != nullptr) RingPool::Get().Give(base_, cap_);
    base_ = grown;
    cap_ = cap;
    head_ = 0;
    tail_ = live;
  }
  return base_ + (tail_ & (cap_ - 1));
}

}  // namespace ostra::devrelay

// RingQueue: the session's large byte FIFO (relay bytes the client has not
// acknowledged, up to 16 MiB), kept in a ring whose pages are mapped twice in
// a row, so that the queued bytes and the room after them are always
// contiguous: target reads land in place, TLS writes go straight from it, and
// bytes never move as the front advances (a compacting buffer moved about
// every byte once more). Each ring costs two memory mappings.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostra::devrelay {

class RingQueue {
 public:
  RingQueue() = default;
  ~RingQueue();
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;

  size_t size() const { return static_cast<size_t>(tail_ - head_); }
  // data points at the first queued byte; size() bytes follow contiguously.
  const char* data() const { return base_ + (head_ & (cap_ - 1)); }
  // Room returns space for n more bytes right after the queued ones (its
  // contents are undefined until written); Commit(k) adds the first k of them.
  // The queue grows (one copy of what is queued) when the ring is too small.
  char* Room(size_t n);
  void Commit(size_t k) { tail_ += k; }
  void Drop(size_t n) { head_ += n; }
  // Release hands an empty queue's ring back for reuse (a later Room takes
  // one again); a queue with bytes keeps it.
  void Release();
  // capacity is the ring's size in bytes (1 without a ring).
  size_t capacity() const { return cap_; }

 private:
  char* base_ = nullptr;  // the ring, mapped at base_ and again at base_ + cap_
  size_t cap_ = 1;        // a power of two, a multiple of the page size once mapped (1 without a ring)
  uint64_t head_ = 0;     // bytes ever dropped
  uint64_t tail_ = 0;     // bytes ever committed
};

}  // namespace ostra::devrelay

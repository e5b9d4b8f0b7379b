// ByteQueue: a FIFO of bytes in one heap buffer that compacts now and then;
// for the relay's small or short-lived queues (client bytes for the target,
// frames being parsed). The large unacknowledged buffer uses RingQueue.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

namespace ostra::devrelay {

// ByteQueue is a FIFO of bytes with cheap removal at the front. Room lets a
// read land in the queue itself, with no copy through a buffer of its own.
class ByteQueue {
 public:
  size_t size() const { return tail_ - head_; }
  const char* data() const { return buf_.get() + head_; }
  char* data() { return buf_.get() + head_; }
  void Append(const char* p, size_t n) {
    if (n == 0) return;  // an empty queue has no buffer to copy into
    std::memcpy(Room(n), p, n);
    Commit(n);
  }
  // Room returns space for n more bytes at the end (its contents are
  // undefined until written); Commit(k) adds the first k of them.
  char* Room(size_t n) {
    if (cap_ - tail_ < n) {
      const size_t live = size();
      if (live + n <= cap_ && live <= cap_ / 2) {
        // Moving at most half the buffer, and only when the end is reached:
        // each byte is moved at most once on average.
        std::memmove(buf_.get(), data(), live);
      } else {
        const size_t cap = std::max(cap_ * 2, live + n);
        std::unique_ptr<char[]> grown(new char[cap]);
        if (live > 0) std::memcpy(grown.get(), data(), live);
        buf_ = std::move(grown);
        cap_ = cap;
      }
      head_ = 0;
      tail_ = live;
    }
    return buf_.get() + tail_;
  }
  void Commit(size_t k) { tail_ += k; }
  void Drop(size_t n) {
    head_ += n;
    if (head_ == tail_) head_ = tail_ = 0;
  }

 private:
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t head_ = 0;  // first byte still queued
  size_t tail_ = 0;  // end of the queued bytes
};

}  // namespace ostra::devrelay

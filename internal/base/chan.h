// Bounded channels with close and a select over several of them.
//
// Chan<T> behaves like a Go channel: capacity 0 is a rendezvous (a send
// completes only when a receiver takes the value), capacity n buffers n
// values; Close wakes every waiter, receivers still drain buffered values and
// then see "closed", and a send on a closed channel fails (returns false)
// instead of panicking. Select waits on any mix of send and receive cases,
// picking uniformly among the ready ones so that no ready case starves.
//
// Waiting parties are queued on the channel; a partner completes them
// directly (value handed over under the channel's lock), so no wake-up is
// lost. A select locks all its channels (in address order) while it checks
// and enqueues, as Go's runtime does.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace ostra {

namespace chan_detail {

// Waiter is one blocked Send, Recv or Select.
struct Waiter {
  std::atomic<int> fired{-1};  // index of the case that completed, -1 while waiting
  std::mutex mu;               // guards done, closed
  std::condition_variable cv;
  bool done = false;
  bool closed = false;  // the completed case met a closed channel

  bool TryClaim(int index) {
    int expected = -1;
    return fired.compare_exchange_strong(expected, index);
  }
  void Complete(bool was_closed) {
    std::lock_guard<std::mutex> lock(mu);
    closed = was_closed;
    done = true;
    cv.notify_one();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [this] { return done; });
  }
};

// ChanBase is the type-erased face of a channel that Select works with.
// Every *Locked operation requires mu to be held.
class ChanBase {
 public:
  virtual ~ChanBase() = default;
  std::mutex mu;  // guards every field of the concrete channel

  // Completes a receive into *slot (std::optional<T>*) if possible.
  virtual bool TryRecvLocked(void* slot, bool* closed) = 0;
  // Completes a send of *value (T*, moved from on success) if possible.
  virtual bool TrySendLocked(void* value, bool* closed) = 0;
  virtual void EnqueueLocked(Waiter* w, int index, bool is_send, void* slot) = 0;
  virtual void DequeueLocked(Waiter* w) = 0;
};

}  // namespace chan_detail

// SelectCase is one arm of a Select; build it with OnRecv or OnSend.
struct SelectCase {
  chan_detail::ChanBase* ch = nullptr;  // nullptr: never ready (a disabled arm)
  bool is_send = false;
  void* slot = nullptr;  // std::optional<T>* for receive, T* for send
  bool closed = false;   // set when the arm completed on a closed channel
};

// SelectCases waits until one case completes and returns its index. With
// block=false it returns -1 at once when no case is ready. A receive case that
// completes on a closed, drained channel leaves its optional empty; a send case
// that completes on a closed channel has `closed` set and its value untouched.
int SelectCases(std::span<SelectCase> cases, bool block);

template <class T>
class Chan final : public chan_detail::ChanBase {
 public:
  explicit Chan(size_t capacity = 0) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Send blocks until the value is taken or buffered; false if the channel is closed.
  bool Send(T value) {
    SelectCase c{this, true, &value, false};
    SelectCases(std::span<SelectCase>(&c, 1), true);
    return !c.closed;
  }
  // TrySend sends without blocking; false if it would block or the channel is closed.
  bool TrySend(T value) {
    SelectCase c{this, true, &value, false};
    return SelectCases(std::span<SelectCase>(&c, 1), false) == 0 && !c.closed;
  }
  // Recv blocks for a value; std::nullopt once the channel is closed and drained.
  std::optional<T> Recv() {
    std::optional<T> out;
    SelectCase c{this, false, &out, false};
    SelectCases(std::span<SelectCase>(&c, 1), true);
    return out;
  }
  // TryRecv receives without blocking; std::nullopt when nothing is ready.
  // *closed (optional) tells "closed and drained" apart from "empty".
  std::optional<T> TryRecv(bool* closed = nullptr) {
    std::optional<T> out;
    SelectCase c{this, false, &out, false};
    int r = SelectCases(std::span<SelectCase>(&c, 1), false);
    if (closed) *closed = (r == 0 && c.closed);
    return out;
  }
  // Close marks the channel closed and wakes all waiters; false if it already was.
  bool Close() {
    std::lock_guard<std::mutex> lock(mu);
    if (closed_) return false;
    closed_ = true;
    for (auto& p : recvq_) {
      if (p.w->TryClaim(p.index)) p.w->Complete(true);
    }
    for (auto& p : sendq_) {
      if (p.w->TryClaim(p.index)) p.w->Complete(true);
    }
    recvq_.clear();
    sendq_.clear();
    return true;
  }
  bool Closed() {
    std::lock_guard<std::mutex> lock(mu);
    return closed_;
  }
  // Len returns the number of buffered values.
  size_t Len() {
    std::lock_guard<std::mutex> lock(mu);
    return buf_.size();
  }
  size_t Cap() const { return cap_; }

  bool TryRecvLocked(void* slot, bool* closed) override {
    auto* out = static_cast<std::optional<T>*>(slot);
    if (!buf_.empty()) {
      out->emplace(std::move(buf_.front()));
      buf_.pop_front();
      // A blocked sender can now move its value into the freed place.
      while (!sendq_.empty()) {
        Pending p = sendq_.front();
        sendq_.pop_front();
        if (!p.w->TryClaim(p.index)) continue;
        buf_.push_back(std::move(*static_cast<T*>(p.slot)));
        p.w->Complete(false);
        break;
      }
      return true;
    }
    while (!sendq_.empty()) {
      Pending p = sendq_.front();
      sendq_.pop_front();
      if (!p.w->TryClaim(p.index)) continue;  // that select completed elsewhere
      out->emplace(std::move(*static_cast<T*>(p.slot)));
      p.w->Complete(false);
      return true;
    }
    if (closed_) {
      *closed = true;
      return true;
    }
    return false;
  }

  bool TrySendLocked(void* value, bool* closed) override {
    if (closed_) {
      *closed = true;
      return true;
    }
    auto* v = static_cast<T*>(value);
    while (!recvq_.empty()) {
      Pending p = recvq_.front();
      recvq_.pop_front();
      if (!p.w->TryClaim(p.index)) continue;
      static_cast<std::optional<T>*>(p.slot)->emplace(std::move(*v));
      p.w->Complete(false);
      return true;
    }
    if (buf_.size() < cap_) {
      buf_.push_back(std::move(*v));
      return true;
    }
    return false;
  }

  void EnqueueLocked(chan_detail::Waiter* w, int index, bool is_send, void* slot) override {
    (is_send ? sendq_ : recvq_).push_back(Pending{w, index, slot});
  }

  void DequeueLocked(chan_detail::Waiter* w) override {
    auto gone = [w](const Pending& p) { return p.w == w; };
    recvq_.erase(std::remove_if(recvq_.begin(), recvq_.end(), gone), recvq_.end());
    sendq_.erase(std::remove_if(sendq_.begin(), sendq_.end(), gone), sendq_.end());
  }

 private:
  struct Pending {
    chan_detail::Waiter* w;
    int index;
    void* slot;
  };
  const size_t cap_;
  std::deque<T> buf_;          // guarded by mu
  std::deque<Pending> recvq_;  // guarded by mu: blocked receivers
  std::deque<Pending> sendq_;  // guarded by mu: blocked senders
  bool closed_ = false;        // guarded by mu
};

template <class T>
using ChanPtr = std::shared_ptr<Chan<T>>;

// MakeChan creates a shared channel of the given capacity.
template <class T>
ChanPtr<T> MakeChan(size_t capacity = 0) {
  return std::make_shared<Chan<T>>(capacity);
}

// OnRecv makes a receive arm; the value (if any) lands in *out.
template <class T>
SelectCase OnRecv(Chan<T>* ch, std::optional<T>* out) {
  return SelectCase{ch, false, out, false};
}
template <class T>
SelectCase OnRecv(const ChanPtr<T>& ch, std::optional<T>* out) {
  return OnRecv(ch.get(), out);
}
// OnSend makes a send arm for *value (moved from when the arm completes).
template <class T>
SelectCase OnSend(Chan<T>* ch, T* value) {
  return SelectCase{ch, true, value, false};
}
template <class T>
SelectCase OnSend(const ChanPtr<T>& ch, T* value) {
  return OnSend(ch.get(), value);
}

// Selected tells which arm of Select completed, and whether it met a closed
// channel (a receive on a closed, drained channel; a send on a closed one).
struct Selected {
  int index;
  bool closed;
};

// Select blocks until one of the arms completes.
inline Selected Select(std::initializer_list<SelectCase> arms) {
  std::vector<SelectCase> cases(arms);
  int r = SelectCases(cases, true);
  return Selected{r, r >= 0 && cases[r].closed};
}

// TrySelect completes a ready arm without blocking; index -1 when none is ready.
inline Selected TrySelect(std::initializer_list<SelectCase> arms) {
  std::vector<SelectCase> cases(arms);
  int r = SelectCases(cases, false);
  return Selected{r, r >= 0 && cases[r].closed};
}

// Unit is the value type of signal-only channels.
struct Unit {};

}  // namespace ostra

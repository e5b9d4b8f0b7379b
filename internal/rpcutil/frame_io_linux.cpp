// FrameIO for a stream socket on one of the process's shared event loops:
// reading, frame parsing and the stall limit run in loop callbacks (no
// thread per connection); writes are sent at once from the writing task and
// whatever the socket does not take is kept and sent by the loop as the
// peer reads, so a reply never waits behind other work. A task that waits
// for a reply while nobody else does may read the socket itself meanwhile
// (WriteAndRead): the loop leaves input to it, so the reply wakes that task
// directly rather than the loop first.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/format.h"
#include "internal/base/oserror.h"
#include "internal/evloop/loop.h"
#include "internal/logutil/logger.h"
#include "internal/rpcutil/frame_io.h"
#include "internal/rpcutil/framing.h"

namespace ostra::rpcutil {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// A peer that lets this much of our output pile up unread is not reading:
// its connection ends rather than hold the memory.
constexpr size_t kMaxUnsentBytes = 16 << 20;

class streamFrameIO final : public FrameIO, public std::enable_shared_from_this<streamFrameIO> {
 public:
  streamFrameIO(int fd, MSGConnectionPtr owner, evloop::Loop& loop)
      : fd_(fd), loop_(loop), owner_(std::move(owner)) {}

  void Start(std::shared_ptr<FrameSink> sink) override {
    sink_ = std::move(sink);
    auto self = shared_from_this();
    if (!loop_.Post([self] { self->begin(); })) {
      // The loops have stopped (the process is ending): the stream ends now.
      end(NewError("event loop stopped"));
    }
  }

  void Write(const Message& m) override {
    std::string frame = EncodeFrame(m);
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_) return;
    if (unsent_.empty()) {
      size_t off = 0;
      while (off < frame.size()) {
        ssize_t n = ::send(fd_, frame.data() + off, frame.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0) {
          // The reader sees the broken connection and ends it.
          ::shutdown(fd_, SHUT_RDWR);
          return;
        }
        off += static_cast<size_t>(n);
      }
      if (off == frame.size()) return;
      frame.erase(0, off);
    }
    if (unsent_.size() + frame.size() > kMaxUnsentBytes) {
      if (!overflowed_) logutil::StdLogger()->Printf("peer reads nothing: %d bytes unsent, closing", unsent_.size());
      overflowed_ = true;
      ::shutdown(fd_, SHUT_RDWR);
      return;
    }
    unsent_ += frame;
    if (!write_wanted_) {
      write_wanted_ = true;
      auto self = shared_from_this();
      loop_.Post([self] { self->wantWritable(); });
    }
  }

  bool WriteAndRead(const Message& m, const std::function<bool()>& alone, const std::function<bool()>& done) override {
    // The descriptor stays open while this task reads it, even if the
    // stream ends meanwhile (the owner closes it when the last holder lets go).
    MSGConnectionPtr hold;
    if (alone()) {
      std::lock_guard<std::mutex> lock(mu_);
      if (!ended_ && !leader_ && owner_) {
        leader_ = true;
        hold = owner_;
      }
    }
    // Leading is claimed before the write, so that the loop, which leaves
    // reading to a leader, cannot take the reply unseen by it.
    Write(m);
    if (!hold) return false;
    lead(done);
    return true;
  }

  void ResumeReads() override {
    auto self = shared_from_this();
    loop_.Post([self] { self->afterLeader(); });
  }

  void Close() override {
    MSGConnectionPtr owner;
    {
      std::lock_guard<std::mutex> lock(mu_);
      close_called_ = true;
      owner = owner_;
    }
    // The owner shuts the socket down: the loop reads its end.
    if (owner) owner->Close();
  }

 private:
  // How long a leading task waits for input before it leaves reading to
  // the loop and waits for its delivery there (a long call, or a delivery
  // the loop made just before the task began to lead).
  static constexpr int kLeadIdleMs = 10;
  // While a task leads, the loop stops watching for input and looks this
  // often whether it is still led (and at the stall limit).
  static constexpr std::chrono::milliseconds kPausedCheck{1};
  static constexpr size_t kLeadChunk = 16 * 1024;

  void begin() {
    self_ = shared_from_this();  // kept until end
    stall_ = std::make_unique<evloop::Timer>(loop_, [this] { checkStall(); });
    resume_ = std::make_unique<evloop::Timer>(loop_, [this] { checkPaused(); });
    watcher_ = std::make_unique<evloop::Watcher>(loop_, fd_, [this](uint32_t ev) { onEvents(ev); });
    if (Error err = watcher_->SetInterest(evloop::kReadable)) return end(err);
    wantWritable();
  }

  // Loop: the interest follows whether reading is paused and output waits.
  void applyInterest() {
    uint32_t want = paused_ ? 0 : evloop::kReadable;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!unsent_.empty()) want |= evloop::kWritable;
    }
    (void)watcher_->SetInterest(want);
  }

  void wantWritable() {
    if (watcher_) applyInterest();
  }

  void onEvents(uint32_t ev) {
    if (ev & evloop::kWritable) flush();
    if (!watcher_) return;
    if (ev & (evloop::kReadable | evloop::kHangup | evloop::kError)) {
      // A leading task reads this input; a hang-up or error is read here
      // too, so that the end is never missed.
      if (!(ev & (evloop::kHangup | evloop::kError)) && leaderActive()) return pause();
      readSome();
    }
  }

  void flush() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      while (!unsent_.empty()) {
        ssize_t n = ::send(fd_, unsent_.data(), unsent_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n < 0) {
          unsent_.clear();
          ::shutdown(fd_, SHUT_RDWR);
          break;
        }
        unsent_.erase(0, static_cast<size_t>(n));
      }
      write_wanted_ = false;
    }
    applyInterest();
  }

  // Loop: stop watching for input while a task leads; checkPaused resumes.
  void pause() {
    paused_ = true;
    applyInterest();
    if (!resume_->Armed()) resume_->ArmAfter(kPausedCheck);
  }

  void checkPaused() {
    syncStall();
    if (!watcher_) return;
    if (leaderActive()) {
      resume_->ArmAfter(kPausedCheck);
      return;
    }
    paused_ = false;
    applyInterest();
  }

  // Loop: after a task has led, end the stream if it found the end, else
  // watch for input again.
  void afterLeader() {
    if (!watcher_) return;
    Error cause;
    {
      std::lock_guard<std::mutex> lock(read_mu_);
      cause = inline_end_;
    }
    if (cause) return end(cause);
    syncStall();
    if (!watcher_ || leaderActive()) return;
    paused_ = false;
    resume_->Cancel();
    applyInterest();
  }

  bool leaderActive() {
    std::lock_guard<std::mutex> lock(mu_);
    return leader_;
  }

  // lead reads and delivers on the calling task until done() holds, the
  // stream ends, or no input comes for kLeadIdleMs; then the loop reads again.
  void lead(const std::function<bool()>& done) {
    char buf[kLeadChunk];
    bool handBack = false;
    while (!done()) {
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, kLeadIdleMs);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        handBack = true;
        break;
      }
      if (!readLed(buf, sizeof buf)) {
        handBack = true;
        break;
      }
    }
    {
      std::lock_guard<std::mutex> lock(read_mu_);
      // A frame left half read needs the loop's stall limit.
      if (partial_since_) handBack = true;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      leader_ = false;
    }
    if (handBack) {
      auto self = shared_from_this();
      loop_.Post([self] { self->afterLeader(); });
    }
  }

  // readLed is one read of a leading task; false when it must stop leading.
  bool readLed(char* buf, size_t cap) {
    std::lock_guard<std::mutex> lock(read_mu_);
    if (!sink_ || inline_end_) return false;
    ssize_t n = ::read(fd_, buf, cap);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return !stalledLocked();
    if (n < 0) {
      inline_end_ = WrapError(Sprintf("read: %s", ErrnoText(errno)), MakeError<SyscallError>(errno));
      return false;
    }
    if (n == 0) {
      inline_end_ = closedByUs() ? NewError("use of closed network connection") : NewError("EOF");
      return false;
    }
    dec_.Feed(std::string_view(buf, static_cast<size_t>(n)));
    if (Error err = deliverLocked()) {
      inline_end_ = err;
      return false;
    }
    return !stalledLocked();
  }

  // stalledLocked records the end of a stream whose begun frame is overdue.
  bool stalledLocked() {
    if (!partial_since_ || Clock::now() < *partial_since_ + FrameStallTimeout()) return false;
    inline_end_ = stallError();
    return true;
  }

  static Error stallError() {
    return Errorf("frame unfinished after %d ms", static_cast<int64_t>(FrameStallTimeout().count()));
  }

  void readSome() {
    char buf[kReadChunk];
    Error cause;
    {
      std::lock_guard<std::mutex> lock(read_mu_);
      if (!sink_) return;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0) {
        cause = WrapError(Sprintf("read: %s", ErrnoText(errno)), MakeError<SyscallError>(errno));
      } else if (n == 0) {
        cause = closedByUs() ? NewError("use of closed network connection") : NewError("EOF");
      } else {
        dec_.Feed(std::string_view(buf, static_cast<size_t>(n)));
        cause = deliverLocked();
      }
    }
    if (cause) return end(cause);
    syncStall();
  }

  // deliverLocked hands every complete frame to the sink and notes when
  // the frame still unfinished began: the stall limit runs from a frame's
  // first byte to its last, however slowly the bytes between come.
  Error deliverLocked() {
    int finished = 0;
    for (;;) {
      FrameDecoder::Outcome got = dec_.Next();
      if (got.status == FrameDecoder::Status::kNeedMore) break;
      if (got.status == FrameDecoder::Status::kError) return got.err;
      if (!got.message) return NewError("message without content");
      ++finished;
      sink_->OnMessage(std::move(*got.message));
    }
    if (!dec_.Partial()) {
      partial_since_.reset();
    } else if (!partial_since_ || finished > 0) {
      partial_since_ = Clock::now();
    }
    return Error();
  }

  // Loop: the stall timer follows the unfinished frame's deadline.
  void syncStall() {
    if (!stall_) return;
    std::optional<Clock::time_point> since;
    {
      std::lock_guard<std::mutex> lock(read_mu_);
      since = partial_since_;
    }
    if (!since) {
      stall_->Cancel();
      return;
    }
    auto deadline = *since + std::chrono::duration_cast<Clock::duration>(FrameStallTimeout());
    if (!stall_->Armed() || stall_->Deadline() != deadline) stall_->ArmAt(deadline);
  }

  void checkStall() {
    {
      std::lock_guard<std::mutex> lock(read_mu_);
      if (!partial_since_) return;
      if (Clock::now() < *partial_since_ + FrameStallTimeout()) {
        auto deadline = *partial_since_ + std::chrono::duration_cast<Clock::duration>(FrameStallTimeout());
        stall_->ArmAt(deadline);
        return;
      }
    }
    end(stallError());
  }

  bool closedByUs() {
    std::lock_guard<std::mutex> lock(mu_);
    return close_called_;
  }

  // end runs once on the loop (or at Start when there is no loop): it stops
  // watching, drops unsent output, closes the owner and tells the sink.
  void end(const Error& cause) {
    auto keep = std::move(self_);
    watcher_.reset();
    stall_.reset();
    resume_.reset();
    MSGConnectionPtr owner;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (ended_) return;
      ended_ = true;
      unsent_.clear();
      unsent_.shrink_to_fit();
      owner = std::move(owner_);
    }
    if (owner) owner->Close();
    owner.reset();  // the descriptor closes once nobody else holds the owner
    std::shared_ptr<FrameSink> sink;
    {
      // After a delivery in progress on a leading task, and before any other.
      std::lock_guard<std::mutex> lock(read_mu_);
      sink = std::move(sink_);
    }
    if (sink) sink->OnEnd(Errorf("couldn't read message from endpoint: %v", cause));
  }

  using Clock = std::chrono::steady_clock;

  const int fd_;
  evloop::Loop& loop_;
  // Loop-thread state.
  std::shared_ptr<streamFrameIO> self_;
  std::unique_ptr<evloop::Watcher> watcher_;
  std::unique_ptr<evloop::Timer> stall_;
  std::unique_ptr<evloop::Timer> resume_;  // armed while reading is paused for a leading task
  bool paused_ = false;                    // input is left to a leading task
  // Reading: the loop or one leading task at a time.
  std::mutex read_mu_;  // guards the fields below; taken before mu_ when both are
  std::shared_ptr<FrameSink> sink_;  // set by Start, released by end
  FrameDecoder dec_;
  std::optional<Clock::time_point> partial_since_;  // first byte of the unfinished frame
  Error inline_end_;  // the end a leading task found, for the loop to act on
  // Shared with writing tasks.
  std::mutex mu_;  // guards the fields below
  MSGConnectionPtr owner_;
  std::string unsent_;
  bool write_wanted_ = false;
  bool ended_ = false;
  bool close_called_ = false;
  bool overflowed_ = false;
  bool leader_ = false;  // a task reads the stream (WriteAndRead)
};

}  // namespace

FrameIOPtr NewStreamFrameIO(int fd, MSGConnectionPtr owner) {
  return std::make_shared<streamFrameIO>(fd, std::move(owner), evloop::PickLoop());
}

}  // namespace ostra::rpcutil

// FrameIO for a stream socket on one of the process's shared event loops:
// reading, frame parsing and the stall limit run in loop callbacks (no
// thread per connection); writes are sent at once from the writing task and
// whatever the socket does not take is kept and sent by the loop as the
// peer reads, so a reply never waits behind other work.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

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
  void begin() {
    self_ = shared_from_this();  // kept until end
    stall_ = std::make_unique<evloop::Timer>(loop_, [this] {
      end(Errorf("frame unfinished after %d ms", static_cast<int64_t>(FrameStallTimeout().count())));
    });
    watcher_ = std::make_unique<evloop::Watcher>(loop_, fd_, [this](uint32_t ev) { onEvents(ev); });
    if (Error err = watcher_->SetInterest(evloop::kReadable)) return end(err);
    wantWritable();
  }

  void wantWritable() {
    if (!watcher_) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (!unsent_.empty()) (void)watcher_->SetInterest(evloop::kReadable | evloop::kWritable);
  }

  void onEvents(uint32_t ev) {
    if (ev & evloop::kWritable) flush();
    if (watcher_ && (ev & (evloop::kReadable | evloop::kHangup | evloop::kError))) readSome();
  }

  void flush() {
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
    (void)watcher_->SetInterest(evloop::kReadable);
  }

  void readSome() {
    char buf[kReadChunk];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0) return end(WrapError(Sprintf("read: %s", ErrnoText(errno)), MakeError<SyscallError>(errno)));
    if (n == 0) return end(closedByUs() ? NewError("use of closed network connection") : NewError("EOF"));
    dec_.Feed(std::string_view(buf, static_cast<size_t>(n)));
    int finished = 0;
    for (;;) {
      FrameDecoder::Outcome got = dec_.Next();
      if (got.status == FrameDecoder::Status::kNeedMore) break;
      if (got.status == FrameDecoder::Status::kError) return end(got.err);
      if (!got.message) return end(NewError("message without content"));
      ++finished;
      sink_->OnMessage(std::move(*got.message));
      if (!watcher_) return;  // ended meanwhile
    }
    // The stall limit runs from a frame's first byte to its last, however
    // slowly the bytes between come.
    if (!dec_.Partial()) {
      stall_->Cancel();
    } else if (!stall_->Armed() || finished > 0) {
      stall_->ArmAfter(FrameStallTimeout());
    }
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
    auto sink = std::move(sink_);
    if (sink) sink->OnEnd(Errorf("couldn't read message from endpoint: %v", cause));
  }

  const int fd_;
  evloop::Loop& loop_;
  std::shared_ptr<FrameSink> sink_;  // set by Start, released by end
  // Loop-thread state.
  std::shared_ptr<streamFrameIO> self_;
  std::unique_ptr<evloop::Watcher> watcher_;
  std::unique_ptr<evloop::Timer> stall_;
  FrameDecoder dec_;
  // Shared with writing tasks.
  std::mutex mu_;  // guards the fields below
  MSGConnectionPtr owner_;
  std::string unsent_;
  bool write_wanted_ = false;
  bool ended_ = false;
  bool close_called_ = false;
  bool overflowed_ = false;
};

}  // namespace

FrameIOPtr NewStreamFrameIO(int fd, MSGConnectionPtr owner) {
  return std::make_shared<streamFrameIO>(fd, std::move(owner), evloop::PickLoop());
}

}  // namespace ostra::rpcutil

// Linux local endpoints on the loop: FdPort watches non-blocking descriptors
// with the loop, and uses descriptors that never wait long (a regular file,
// /dev/null) on loop turns of their own; ThreadPort reads and writes any other
// endpoint from two threads of its own. Both take local bytes into pooled
// message buffers.
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/oserror.h"
#include "internal/websockets/local_port.h"
#include "internal/websockets/tunnel.h"

namespace ostra::websockets {
namespace {

using websocket::MessageBuffer;

// BufferPool keeps freed local buffers for reuse, so that the bulk path
// neither asks the allocator for fresh pages nor gives them back between
// messages; an idle process keeps at most kKeep of them.
class BufferPool {
 public:
  static constexpr size_t kKeep = 256;
  std::unique_ptr<MessageBuffer> Get() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    // A full read's message and its masked frame header (2 + 2 + 4 bytes) are two whole TLS records.
    static_assert(kAckHeaderSize + kLocalReadSize + 8 == 2 * 16384);
    return std::make_unique<MessageBuffer>(kAckHeaderSize + kLocalReadSize);
  }
  void Put(MessageBuffer* b) {
    std::unique_ptr<MessageBuffer> owned(b);
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.size() < kKeep) free_.push_back(std::move(owned));
  }

 private:
  std::mutex mu_;  // guards free_
  std::vector<std::unique_ptr<MessageBuffer>> free_;
};

BufferPool& Pool() {
  static auto* pool = new BufferPool();  // never destroyed: buffers may outlive static destruction
  return *pool;
}

// Buffers filled per readiness event, at most (by one readv): one busy
// endpoint does not keep the loop from the others.
constexpr int kReadsPerTurn = 4;

// OutQueue holds bytes a writer could not take yet, in the pieces they came in.
class OutQueue {
 public:
  void Push(const uint8_t* data, size_t n) {
    pieces_.emplace_back(reinterpret_cast<const char*>(data), n);
    size_ += n;
  }
  bool Empty() const { return pieces_.empty(); }
  size_t Size() const { return size_; }
  const std::string& Front() const { return pieces_.front(); }
  size_t FrontDone() const { return front_done_; }
  // Consume marks n bytes of the front piece written.
  void Consume(size_t n) {
    front_done_ += n;
    size_ -= n;
    if (front_done_ == pieces_.front().size()) {
      pieces_.pop_front();
      front_done_ = 0;
    }
  }
  void Clear() {
    pieces_.clear();
    size_ = 0;
    front_done_ = 0;
  }

 private:
  std::deque<std::string> pieces_;
  size_t size_ = 0;
  size_t front_done_ = 0;
};

// FdPort drives a socket, or a pair of descriptors, from the loop. A pair's
// descriptor that cannot be watched (FdUse::kDirect: a regular file,
// /dev/null) is read on loop turns of its own while reading is on, and
// written at once; the other side of the pair is watched as usual.
class FdPort final : public LocalPort {
 public:
  FdPort(evloop::Loop& loop, std::shared_ptr<BidirectionalPipe> pipe, std::unique_ptr<FdLease> lease)
      : loop_(loop),
        pipe_(std::move(pipe)),
        lease_(std::move(lease)),
        rfd_(lease_->read_fd),
        wfd_(lease_->write_fd),
        read_direct_(rfd_ != wfd_ && lease_->read_use == FdUse::kDirect),
        write_direct_(rfd_ != wfd_ && lease_->write_use == FdUse::kDirect) {
    int type = 0;
    socklen_t len = sizeof type;
    socket_ = ::getsockopt(wfd_, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
  }
  ~FdPort() override { Close(); }

  void Begin(LocalHandlers handlers) override {
    h_ = std::move(handlers);
    UpdateInterest();
  }

  void SetReading(bool on) override {
    if (read_ended_ || closed_) return;
    reading_ = on;
    UpdateInterest();
  }

  Error Write(const uint8_t* data, size_t n) override {
    if (closed_ || write_closed_) return websocket::ErrClosed;
    if (write_err_) return write_err_;
    size_t done = 0;
    if (out_.Empty()) {
      IOResult r = WriteNow(data, n);
      if (r.err) {
        write_err_ = r.err;
        return r.err;
      }
      done = r.n;
    }
    if (done < n) {
      out_.Push(data + done, n - done);
      UpdateInterest();
    }
    return Error();
  }

  size_t Pending() const override { return out_.Size(); }

  void CloseRead() override {
    if (closed_ || read_ended_) return;
    read_ended_ = true;
    reading_ = false;
    UpdateInterest();
    (void)pipe_->CloseRead();
    if (rfd_ != wfd_) {
      rw_.reset();
      read_turn_.reset();
      lease_->ReleaseRead();  // a pipe's reading descriptor closes now
    }
  }

  void CloseWrite() override {
    if (closed_ || write_closed_) return;
    if (!out_.Empty()) {
      close_write_when_drained_ = true;
      return;
    }
    write_closed_ = true;
    UpdateInterest();
    (void)pipe_->CloseWrite();
    if (rfd_ != wfd_) {
      // A pipe's writing descriptor closes once unwatched and let go: its
      // reader then sees the end of input.
      ww_.reset();
      write_turn_.reset();
      lease_->ReleaseWrite();
    }
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    rw_.reset();
    ww_.reset();
    read_turn_.reset();
    write_turn_.reset();
    out_.Clear();
    (void)pipe_->Close();
    lease_.reset();  // the descriptors close now, unwatched
  }

 private:
  IOResult WriteNow(const uint8_t* data, size_t n) {
    size_t done = 0;
    while (done < n) {
      ssize_t r = socket_ ? ::send(wfd_, data + done, n - done, MSG_NOSIGNAL) : ::write(wfd_, data + done, n - done);
      if (r > 0) {
        done += static_cast<size_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno == EAGAIN) break;
      return {done, Errorf("write: %s", ErrnoText(r < 0 ? errno : EIO))};
    }
    return {done, Error()};
  }

  // UpdateInterest watches each descriptor for what is wanted of it now. A
  // descriptor that hung up is unwatched while nothing is wanted of it (a
  // level-triggered hang-up would wake the loop every turn) and watched
  // again when something is, so that the next read or write sees the end.
  void UpdateInterest() {
    if (closed_) return;
    const uint32_t r = reading_ ? evloop::kReadable : 0;
    const uint32_t w = !out_.Empty() && !write_err_ && !write_closed_ ? evloop::kWritable : 0;
    if (wfd_ == rfd_) {
      Watch(rw_, rfd_, r | w, hup_r_);
      return;
    }
    if (read_direct_) {
      Turn(read_turn_, r != 0, [this] { ReadSome(); });
    } else {
      Watch(rw_, rfd_, r, hup_r_);
    }
    if (write_closed_) return;
    if (write_direct_) {
      Turn(write_turn_, w != 0, [this] { Flush(); });
    } else {
      Watch(ww_, wfd_, w, hup_w_);
    }
  }

  // Turn keeps a descriptor that cannot be watched busy while it is wanted:
  // `work` runs once per loop turn (a timer due at once runs on the next
  // turn, after the watched descriptors' events), so it never starves them.
  void Turn(std::unique_ptr<evloop::Timer>& turn, bool wanted, std::function<void()> work) {
    if (!wanted) {
      if (turn) turn->Cancel();
      return;
    }
    if (!turn) {
      turn = std::make_unique<evloop::Timer>(loop_, [this, work = std::move(work)] {
        std::weak_ptr<int> alive = alive_;
        work();
        if (!alive.expired()) UpdateInterest();  // again while still wanted
      });
    }
    if (!turn->Armed()) turn->ArmAfter(std::chrono::nanoseconds(0));
  }

  void Watch(std::unique_ptr<evloop::Watcher>& watcher, int fd, uint32_t interest, bool hung_up) {
    if (interest == 0 && (hung_up || !watcher)) {
      watcher.reset();
      return;
    }
    if (!watcher) watcher = std::make_unique<evloop::Watcher>(loop_, fd, [this, fd](uint32_t ev) { OnEvents(fd, ev); });
    if (watcher->Interest() != interest) (void)watcher->SetInterest(interest);
  }

  void OnEvents(int fd, uint32_t ev) {
    std::weak_ptr<int> alive = alive_;
    const bool hup = (ev & (evloop::kHangup | evloop::kError)) != 0;
    if (hup) (fd == rfd_ ? hup_r_ : hup_w_) = true;
    if (fd == wfd_ && (ev & (evloop::kWritable | evloop::kError | evloop::kHangup)) && !out_.Empty()) {
      Flush();
      if (alive.expired() || closed_) return;
    }
    if (fd == rfd_ && reading_ && (ev & (evloop::kReadable | evloop::kError | evloop::kHangup))) {
      ReadSome();
      if (alive.expired() || closed_) return;
    }
    if (hup) UpdateInterest();
  }

  void Flush() {
    while (!out_.Empty()) {
      const std::string& front = out_.Front();
      IOResult r = WriteNow(reinterpret_cast<const uint8_t*>(front.data()) + out_.FrontDone(),
                            front.size() - out_.FrontDone());
      if (r.n > 0) out_.Consume(r.n);
      if (r.err) {
        write_err_ = r.err;
        out_.Clear();
        UpdateInterest();
        if (h_.on_write_error) h_.on_write_error(r.err);
        return;
      }
      if (r.n == 0) break;  // would block
    }
    UpdateInterest();
    if (!out_.Empty()) return;
    if (close_write_when_drained_) {
      close_write_when_drained_ = false;
      CloseWrite();
    }
    if (h_.on_drained) h_.on_drained();
  }

  // ReadSome takes what the descriptor has, up to kReadsPerTurn buffers, in
  // one readv: one system call per turn (and one wake-up of a writer waiting
  // on a full pipe) instead of one per buffer. Each buffer is still one
  // message. Bytes read are all handed on, even when the first of them make
  // the tunnel pause reading (it takes them; read_room keeps the overshoot of
  // its flow-control limit under one buffer).
  void ReadSome() {
    if (!reading_ || closed_) return;
    std::weak_ptr<int> alive = alive_;
    int count = kReadsPerTurn;
    if (h_.read_room) {
      const size_t room = h_.read_room();
      count = static_cast<int>(std::clamp<size_t>((room + kLocalReadSize - 1) / kLocalReadSize, 1, kReadsPerTurn));
    }
    std::shared_ptr<MessageBuffer> bufs[kReadsPerTurn];
    iovec iov[kReadsPerTurn];
    for (int i = 0; i < count; ++i) {
      bufs[i] = NewLocalBuffer();
      iov[i] = {bufs[i]->Payload() + kAckHeaderSize, kLocalReadSize};
    }
    ssize_t r;
    do {
      r = ::readv(rfd_, iov, count);
    } while (r < 0 && errno == EINTR);
    if (r > 0) {
      size_t left = static_cast<size_t>(r);
      for (int i = 0; i < count && left > 0; ++i) {
        const size_t n = std::min(left, kLocalReadSize);
        left -= n;
        bufs[i]->Resize(kAckHeaderSize + n);
        h_.on_data(std::move(bufs[i]));
        if (alive.expired() || closed_) return;
      }
      return;
    }
    if (r < 0 && errno == EAGAIN) return;
    read_ended_ = true;
    reading_ = false;
    UpdateInterest();
    h_.on_read_end(r == 0 ? websocket::ErrEOF : Errorf("read: %s", ErrnoText(errno)));
  }

  evloop::Loop& loop_;
  std::shared_ptr<BidirectionalPipe> pipe_;
  std::unique_ptr<FdLease> lease_;  // keeps the descriptors open while they are watched
  const int rfd_;
  const int wfd_;
  bool socket_ = false;
  LocalHandlers h_;
  std::unique_ptr<evloop::Watcher> rw_;  // the reading descriptor (and the writing one, when the same)
  std::unique_ptr<evloop::Watcher> ww_;  // the writing descriptor, when another
  const bool read_direct_;               // the reading descriptor is used without watching
  const bool write_direct_;              // the writing descriptor is
  std::unique_ptr<evloop::Timer> read_turn_;   // reads a direct reading descriptor
  std::unique_ptr<evloop::Timer> write_turn_;  // writes kept bytes to a direct writing descriptor
  OutQueue out_;
  Error write_err_;
  bool reading_ = false;
  bool read_ended_ = false;
  bool write_closed_ = false;
  bool close_write_when_drained_ = false;
  bool closed_ = false;
  bool hup_r_ = false;  // the reading descriptor reported a hang-up or an error
  bool hup_w_ = false;  // the writing descriptor did
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // expires with the port
};

// ThreadPort reads an endpoint on one thread and writes it on another; the
// loop grants one read at a time, so reading stops when the tunnel says so.
class ThreadPort final : public LocalPort {
 public:
  ThreadPort(evloop::Loop& loop, std::shared_ptr<BidirectionalPipe> pipe)
      : loop_(loop), pipe_(std::move(pipe)), shared_(std::make_shared<Shared>()) {}
  ~ThreadPort() override { Close(); }

  void Begin(LocalHandlers handlers) override {
    h_ = std::move(handlers);
    reader_ = std::thread([this] { ReadTask(); });
    writer_ = std::thread([this] { WriteTask(); });
  }

  void SetReading(bool on) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (want_read_ == on) return;
    want_read_ = on;
    cv_.notify_all();
  }

  Error Write(const uint8_t* data, size_t n) override {
    if (write_err_) return write_err_;
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_ || write_closed_) return websocket::ErrClosed;
    out_.emplace_back(reinterpret_cast<const char*>(data), n);
    pending_ += n;
    cv_.notify_all();
    return Error();
  }

  size_t Pending() const override { return pending_; }

  void CloseRead() override {
    read_closed_->store(true);
    SetReading(false);
    (void)pipe_->CloseRead();
  }

  void CloseWrite() override {
    std::lock_guard<std::mutex> lock(mu_);
    close_write_ = true;
    cv_.notify_all();
  }

  void Close() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
      stop_ = true;
      cv_.notify_all();
    }
    shared_->alive.store(false);
    (void)pipe_->Close();  // ends a Read or Write under way
    if (reader_.joinable()) reader_.join();
    if (writer_.joinable()) writer_.join();
    // Nothing is written after the end, so the local side must see its end
    // of input now: the writer may not have had its turn to close the write
    // side (the tunnel can end the moment its last piece is out), or was
    // never asked to (the local side closed first), and a pipe's Close
    // leaves its writer open once its reader was closed.
    bool close_write = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      close_write = !write_closed_;
      write_closed_ = true;
    }
    if (close_write) (void)pipe_->CloseWrite();
  }

 private:
  // Shared tells posted work whether the port still exists.
  struct Shared {
    std::atomic<bool> alive{true};
  };

  void Deliver(std::function<void()> fn) {
    std::shared_ptr<Shared> shared = shared_;
    loop_.Post([shared, fn = std::move(fn)] {
      if (shared->alive.load()) fn();
    });
  }

  void ReadTask() {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return stop_ || (want_read_ && !read_in_flight_); });
        if (stop_) return;
        read_in_flight_ = true;
      }
      std::shared_ptr<MessageBuffer> buf = NewLocalBuffer();
      IOResult r = pipe_->Read(buf->Payload() + kAckHeaderSize, kLocalReadSize);
      if (r.n > 0) {
        buf->Resize(kAckHeaderSize + r.n);
        Deliver([this, buf] {
          {
            std::lock_guard<std::mutex> lock(mu_);
            read_in_flight_ = false;
            cv_.notify_all();
          }
          h_.on_data(buf);
        });
      }
      // A read of no bytes and no error is end of input too.
      if (r.err || r.n == 0) {
        Error err = r.err ? r.err : websocket::ErrEOF;
        // The end of a read this side cut short with CloseRead is no news.
        Deliver([this, err, closed = read_closed_] {
          if (!closed->load()) h_.on_read_end(err);
        });
        return;
      }
    }
  }

  void WriteTask() {
    for (;;) {
      std::string piece;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !out_.empty() || (close_write_ && !write_closed_); });
        if (stop_) return;
        if (out_.empty()) {
          write_closed_ = true;
          lock.unlock();
          (void)pipe_->CloseWrite();
          continue;
        }
        piece = std::move(out_.front());
        out_.pop_front();
      }
      IOResult r = pipe_->Write(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
      const size_t n = piece.size();
      if (r.err) {
        Deliver([this, err = r.err] {
          write_err_ = err;
          if (h_.on_write_error) h_.on_write_error(err);
        });
        return;
      }
      Deliver([this, n] {
        pending_ -= n;
        if (pending_ == 0 && h_.on_drained) h_.on_drained();
      });
    }
  }

  evloop::Loop& loop_;
  std::shared_ptr<BidirectionalPipe> pipe_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<std::atomic<bool>> read_closed_ = std::make_shared<std::atomic<bool>>(false);
  LocalHandlers h_;
  size_t pending_ = 0;  // loop thread
  Error write_err_;     // loop thread
  std::mutex mu_;       // guards what the threads share below
  std::condition_variable cv_;
  bool stop_ = false;
  bool want_read_ = false;
  bool read_in_flight_ = false;
  std::deque<std::string> out_;
  bool close_write_ = false;
  bool write_closed_ = false;
  std::thread reader_;
  std::thread writer_;
};

}  // namespace

std::shared_ptr<MessageBuffer> NewLocalBuffer() {
  return std::shared_ptr<MessageBuffer>(Pool().Get().release(), [](MessageBuffer* b) { Pool().Put(b); });
}

std::unique_ptr<LocalPort> NewLocalPort(evloop::Loop& loop, std::shared_ptr<BidirectionalPipe> pipe) {
  if (std::unique_ptr<FdLease> lease = pipe->LeaseFds()) {
    return std::make_unique<FdPort>(loop, std::move(pipe), std::move(lease));
  }
  return std::make_unique<ThreadPort>(loop, std::move(pipe));
}

}  // namespace ostra::websockets

// The loop-driven TLS client stream: connect, handshake, and reads and
// writes that wait for whichever socket readiness OpenSSL asks for.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/context.h"
#include "internal/base/format.h"
#include "internal/base/oserror.h"
#include "websocket/async_stream.h"

namespace ostra::websocket {

const Error ErrWouldBlock = NewError("operation would block");


// The deadline timer acts only while the dial runs, and its error text names the phase it caught:
// the TCP connect or the handshake. Once the stream is open, failed or closed, a late firing
// changes nothing.
AsyncTLSStream::AsyncTLSStream(evloop::Loop& loop, TLSConfig config, std::string host, DialDone done)
    : loop_(loop), config_(std::move(config)), host_(std::move(host)), done_(std::move(done)), deadline_(loop, [this] {
        if (state_ == State::kConnecting) {
          Fail(WrapError(Sprintf("dial tcp %s: %s", host_port_, ErrTimeout), ErrTimeout));
        } else if (state_ == State::kHandshaking) {
          Fail(WrapError(Sprintf("tls: handshake: %s", ErrTimeout), ErrTimeout));
        }
      }) {}

std::unique_ptr<AsyncTLSStream> AsyncTLSStream::Dial(evloop::Loop& loop, const std::string& host_port,
                                                     const TLSConfig& config, const std::string& host,
                                                     evloop::Clock::time_point deadline, DialDone done) {
  // The constructor is private, so the stream is built with new rather than std::make_unique.
  std::unique_ptr<AsyncTLSStream> s(new AsyncTLSStream(loop, config, host, std::move(done)));
  s->host_port_ = host_port;
  s->deadline_.ArmAt(deadline);
  // The connect's own deadline is left to ours, which covers the handshake too.
  AsyncTLSStream* self = s.get();
  // The completion captures a raw pointer. connect_ belongs to the stream and is reset by Close,
  // which the destructor calls, so the connect cannot outlive the stream it reports to.
  s->connect_ = evloop::Connect::Start(loop, host_port, evloop::Clock::time_point::max(),
                                       [self](Result<int> fd) { self->OnConnected(std::move(fd)); });
  return s;
}

AsyncTLSStream::~AsyncTLSStream() { Close(); }

std::function<void()> AsyncTLSStream::Canceller() {
  std::weak_ptr<int> alive = alive_;
  evloop::Loop* loop = &loop_;
  // The returned function touches nothing on the calling thread; it only posts to the loop. There,
  // alive is checked before this is used: alive_ expires when the stream is destroyed, which also
  // happens on the loop thread, so the check and the use cannot be split by a destruction.
  return [this, alive, loop] {
    loop->Post([this, alive] {
      if (alive.expired()) return;
      if (state_ == State::kConnecting) {
        Fail(WrapError(Sprintf("dial tcp %s: %s", host_port_, ErrInterrupted), ErrInterrupted));
      } else if (state_ == State::kHandshaking) {
        Fail(WrapError(Sprintf("tls: handshake: %s", ErrInterrupted), ErrInterrupted));
      }
    });
  };
}

void AsyncTLSStream::OnConnected(Result<int> fd) {
  if (!fd.ok()) return Fail(fd.error());
  fd_ = fd.value();
  Result<SSL*> ssl = NewClientSSL(config_, host_, fd_);
  if (!ssl.ok()) return Fail(ssl.error());
  ssl_ = ssl.value();
  // The state changes before the watcher exists, so the first socket event goes to Handshake and
  // not to the reading and writing path.
  state_ = State::kHandshaking;
  watcher_ = std::make_unique<evloop::Watcher>(loop_, fd_, [this](uint32_t ev) { OnEvents(ev); });
  Handshake();
}

void AsyncTLSStream::Handshake() {
  // Stale entries on OpenSSL's thread-local error queue would skew SSL_get_error, so the queue is
  // emptied before each attempt.
  ERR_clear_error();
  int ret = SSL_connect(ssl_);
  if (ret == 1) {
    state_ = State::kOpen;
    // Success stops the timer and drops the finished connect. Interest drops to zero until a read
    // or write asks for readiness.
    deadline_.Cancel();
    connect_.reset();
    (void)watcher_->SetInterest(0);
    // done_ is moved to a local before the call: the callback may destroy the stream, and the
    // local keeps the function object alive while it runs.
    DialDone done = std::move(done_);
    done(Error());  // may destroy the stream
    return;
  }
  int err = SSL_get_error(ssl_, ret);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    // The handshake resumes from OnEvents when the socket becomes ready in whichever direction
    // OpenSSL asked for.
    if (Error e = watcher_->SetInterest(err == SSL_ERROR_WANT_READ ? evloop::kReadable : evloop::kWritable)) {
      Fail(e);
    }
    return;
  }
  Fail(ClientHandshakeError(ssl_, err));
}

void AsyncTLSStream::Fail(Error err) {
  // Fail acts only while dialing. The state then leaves kConnecting or kHandshaking, so a timeout
  // racing a cancel reports just one error.
  if (state_ != State::kConnecting && state_ != State::kHandshaking) return;
  // Close only moves kOpen to kClosed, so setting kFailed after it sticks.
  Close();
  state_ = State::kFailed;
  DialDone done = std::move(done_);
  if (done) done(std::move(err));  // may destroy the stream
}

void AsyncTLSStream::SetCallbacks(std::function<void()> on_readable, std::function<void()> on_writable) {
  // A fresh object replaces the old one instead of being changed in place, so the copy OnEvents
  // holds stays intact even if a callback calls SetCallbacks.
  callbacks_ = std::make_shared<const Callbacks>(Callbacks{std::move(on_readable), std::move(on_writable)});
}

void AsyncTLSStream::WantRead(bool on) {
  want_read_ = on;
  UpdateInterest();
}

void AsyncTLSStream::UpdateInterest() {
  if (state_ != State::kOpen || !watcher_) return;
  uint32_t interest = write_wait_;
  // A read that has not blocked waits for plain readability. Example: a write waiting on kReadable
  // and WantRead(false) gives interest kReadable only.
  if (want_read_) interest |= read_wait_ ? read_wait_ : evloop::kReadable;
  (void)watcher_->SetInterest(interest);  // fails only for a closed descriptor, which reads then report
}

void AsyncTLSStream::OnEvents(uint32_t ev) {
  if (state_ == State::kHandshaking) return Handshake();
  if (state_ != State::kOpen) return;
  // A hangup or error wakes both sides, so the callbacks see the failure through Read or Write.
  const bool broken = (ev & (evloop::kHangup | evloop::kError)) != 0;
  bool call_read = want_read_ && (broken || (ev & (read_wait_ ? read_wait_ : evloop::kReadable)) != 0);
  bool call_write = write_wait_ != 0 && (broken || (ev & write_wait_) != 0);
  // The waits are cleared before the callbacks run, so a read or write that blocks again records
  // its direction afresh.
  if (call_read) read_wait_ = 0;
  if (call_write) write_wait_ = 0;
  UpdateInterest();
  std::weak_ptr<int> alive = alive_;
  auto cbs = callbacks_;  // kept while they run, should one destroy the stream
  if (call_write && cbs->on_writable) {
    cbs->on_writable();
    if (alive.expired() || state_ != State::kOpen) return;
  }
  // want_read_ is tested again because the writable callback may have called WantRead(false).
  if (call_read && want_read_ && cbs->on_readable) cbs->on_readable();
}

Error AsyncTLSStream::IOError(int err, const char* op) {
  if (err == SSL_ERROR_SYSCALL) {
    int saved = errno;
    if (saved != 0) return Errorf("%s: %s", op, ErrnoText(saved));
    // A syscall error with errno still zero, as reset before each call, is reported as the end of
    // the stream.
    return ErrEOF;
  }
  return Errorf("tls: %s: %s", op, OpenSSLErrorText());
}

IOResult AsyncTLSStream::Read(uint8_t* buf, size_t n) {
  if (state_ != State::kOpen) return {0, ErrClosed};
  size_t total = 0;
  int ret = 0;
  // One call takes as many records as OpenSSL already holds and fit: fewer
  // pieces for the reader to pass on, and no extra system call once its
  // buffer is empty (the next call reads the socket). What stops a read
  // after some bytes (the end, an error) is seen again by the next call.
  while (total < n) {
    size_t got = 0;
    ERR_clear_error();
    errno = 0;
    ret = SSL_read_ex(ssl_, buf + total, n - total, &got);
    if (ret != 1) break;
    total += got;
    // Once OpenSSL holds nothing more, the loop stops rather than making a read that would go to
    // the socket.
    if (!SSL_has_pending(ssl_)) break;
  }
  if (total > 0) return {total, Error()};
  int err = SSL_get_error(ssl_, ret);
  switch (err) {
    case SSL_ERROR_WANT_READ:
      read_wait_ = evloop::kReadable;
      UpdateInterest();
      return {0, ErrWouldBlock};
    case SSL_ERROR_WANT_WRITE:
      // OpenSSL may need to send before it can read on, so this read waits for writability.
      read_wait_ = evloop::kWritable;
      UpdateInterest();
      return {0, ErrWouldBlock};
    case SSL_ERROR_ZERO_RETURN:
      return {0, ErrEOF};
    default:
      return {0, IOError(err, "read")};
  }
}

IOResult AsyncTLSStream::Write(const uint8_t* data, size_t n) {
  if (state_ != State::kOpen) return {0, ErrClosed};
  // An empty write returns at once without calling OpenSSL.
  if (n == 0) return {0, Error()};
  size_t wrote = 0;
  ERR_clear_error();
  errno = 0;
  int ret = SSL_write_ex(ssl_, data, n, &wrote);
  if (ret == 1) return {wrote, Error()};
  int err = SSL_get_error(ssl_, ret);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    write_wait_ = err == SSL_ERROR_WANT_READ ? evloop::kReadable : evloop::kWritable;
    UpdateInterest();
    return {0, ErrWouldBlock};
  }
  return {0, IOError(err, "write")};
}

Error AsyncTLSStream::CloseWrite() {
  if (state_ != State::kOpen) return ErrClosed;
  ERR_clear_error();
  SSL_shutdown(ssl_);  // queues close_notify; a non-blocking send is enough here
  if (::shutdown(fd_, SHUT_WR) != 0) return Errorf("shutdown: %s", ErrnoText(errno));
  return Error();
}

// The watcher is removed before the descriptor is closed, so the loop never watches a closed or
// reused descriptor number. Each step resets its member, so repeated calls, such as Close followed
// by the destructor, do nothing more.
void AsyncTLSStream::Close() {
  connect_.reset();
  deadline_.Cancel();
  watcher_.reset();
  if (ssl_) SSL_free(ssl_);
  ssl_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (state_ == State::kOpen) state_ = State::kClosed;
}

// After Close ssl_ is null, so this reports false.
bool AsyncTLSStream::Resumed() const { return ssl_ != nullptr && SSL_session_reused(ssl_) == 1; }

}  // namespace ostra::websocket

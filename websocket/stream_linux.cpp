// Linux byte streams: TCP sockets and TLS (OpenSSL) over them.
//
// A TLS stream keeps its socket non-blocking and serialises the OpenSSL calls
// with one mutex, waiting in poll() outside the lock; so one task can read
// while another writes, and Close (shutdown of the socket) wakes both.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/oserror.h"
#include "internal/evloop/connect.h"
#include "websocket/stream.h"

namespace ostra::websocket {

const Error ErrTimeout = NewError("i/o timeout");
const Error ErrInterrupted = NewError("operation was canceled");

Interrupter::Interrupter() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
Interrupter::~Interrupter() {
  if (fd_ >= 0) ::close(fd_);
}
void Interrupter::Interrupt() {
  uint64_t one = 1;
  ssize_t r = ::write(fd_, &one, sizeof one);
  (void)r;  // a counter already at its maximum is interrupted already
}
bool Interrupter::Interrupted() const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

namespace {

// WaitReady waits until fd is ready for events, the limit's deadline passes
// (ErrTimeout) or its interrupter fires (ErrInterrupted). Without a limit it
// waits as long as it takes.
Error WaitReady(int fd, short events, const WaitLimit& limit) {
  pollfd p[2] = {{fd, events, 0}, {limit.interrupter ? limit.interrupter->Fd() : -1, POLLIN, 0}};
  for (;;) {
    int timeout = -1;
    if (limit.deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*limit.deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ErrTimeout;
      timeout = static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
    }
    int r = ::poll(p, 2, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Errorf("poll: %s", ErrnoText(errno));
    }
    if (p[1].revents != 0) return ErrInterrupted;
    if (r > 0) return Error();
  }
}

// Writes to a socket whose peer has gone must fail with EPIPE instead of
// ending the process; OpenSSL's socket writes cannot pass MSG_NOSIGNAL.
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

Error OpError(const char* op, int err) { return Errorf("%s: %s", op, ErrnoText(err)); }


// FdStream is a plain socket stream; the socket stays blocking and Close
// wakes blocked calls by shutting the socket down.
class FdStream final : public Stream {
 public:
  explicit FdStream(int fd) : fd_(fd) { IgnoreSigpipe(); }
  ~FdStream() override { ::close(fd_); }

  void SetWaitLimit(const WaitLimit& limit) override { limit_ = limit; }

  IOResult Read(uint8_t* buf, size_t n) override {
    for (;;) {
      if (closed_.load()) return {0, ErrClosed};
      if (limit_.Limited()) {
        if (Error e = WaitReady(fd_, POLLIN, limit_)) return {0, closed_.load() ? ErrClosed : e};
      }
      ssize_t r = ::read(fd_, buf, n);
      if (r > 0) return {static_cast<size_t>(r), Error()};
      if (r == 0) return {0, closed_.load() ? ErrClosed : ErrEOF};
      if (errno == EINTR) continue;
      return {0, closed_.load() ? ErrClosed : OpError("read", errno)};
    }
  }

  IOResult Write(const uint8_t* data, size_t n) override {
    size_t done = 0;
    while (done < n) {
      if (closed_.load()) return {done, ErrClosed};
      const bool limited = limit_.Limited();
      ssize_t r = ::send(fd_, data + done, n - done, MSG_NOSIGNAL | (limited ? MSG_DONTWAIT : 0));
      if (r >= 0) {
        done += static_cast<size_t>(r);
        continue;
      }
      if (errno == EINTR) continue;
      if (limited && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (Error e = WaitReady(fd_, POLLOUT, limit_)) return {done, closed_.load() ? ErrClosed : e};
        continue;
      }
      return {done, closed_.load() ? ErrClosed : OpError("write", errno)};
    }
    return {done, Error()};
  }

  Error Close() override {
    if (closed_.exchange(true)) return ErrClosed;
    ::shutdown(fd_, SHUT_RDWR);
    return Error();
  }
  Error CloseWrite() override {
    if (::shutdown(fd_, SHUT_WR) != 0) return OpError("shutdown", errno);
    return Error();
  }
  int Fd() const override { return fd_; }

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
  WaitLimit limit_;  // set and cleared by the task that dials, before the stream is shared
};

// TLSStream is an OpenSSL connection over a non-blocking socket.
class TLSStream final : public Stream {
 public:
  TLSStream(int fd, SSL_CTX* ctx, SSL* ssl) : fd_(fd), ctx_(ctx), ssl_(ssl) { IgnoreSigpipe(); }
  void SetWaitLimit(const WaitLimit& limit) override { limit_ = limit; }
  ~TLSStream() override {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }

  IOResult Read(uint8_t* buf, size_t n) override {
    for (;;) {
      if (closed_.load()) return {0, ErrClosed};
      size_t got = 0;
      int ret, err;
      {
        std::lock_guard<std::mutex> lock(mu_);
        ERR_clear_error();
        ret = SSL_read_ex(ssl_, buf, n, &got);
        err = ret == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, ret);
      }
      if (err == SSL_ERROR_NONE) return {got, Error()};
      if (err == SSL_ERROR_ZERO_RETURN) return {0, ErrEOF};
      if (Error e = WaitOrFail(err, "read")) return {0, e};
    }
  }

  IOResult Write(const uint8_t* data, size_t n) override {
    size_t done = 0;
    while (done < n) {
      if (closed_.load()) return {done, ErrClosed};
      size_t wrote = 0;
      int ret, err;
      {
        std::lock_guard<std::mutex> lock(mu_);
        ERR_clear_error();
        ret = SSL_write_ex(ssl_, data + done, n - done, &wrote);
        err = ret == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, ret);
      }
      if (err == SSL_ERROR_NONE) {
        done += wrote;
        continue;
      }
      if (Error e = WaitOrFail(err, "write")) return {done, e};
    }
    return {done, Error()};
  }

  Error Close() override {
    if (closed_.exchange(true)) return ErrClosed;
    ::shutdown(fd_, SHUT_RDWR);
    return Error();
  }

  Error CloseWrite() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      SSL_shutdown(ssl_);  // queues close_notify; a non-blocking send is enough here
    }
    if (::shutdown(fd_, SHUT_WR) != 0) return OpError("shutdown", errno);
    return Error();
  }
  int Fd() const override { return fd_; }

 private:
  // WaitOrFail waits for the socket when OpenSSL asks for it, else turns the
  // failure into an error.
  Error WaitOrFail(int err, const char* op) {
    short events = 0;
    if (err == SSL_ERROR_WANT_READ) events = POLLIN;
    if (err == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (events == 0) {
      if (closed_.load()) return ErrClosed;
      int saved = errno;
      if (err == SSL_ERROR_SYSCALL && saved != 0) return OpError(op, saved);
      if (err == SSL_ERROR_SYSCALL) return ErrEOF;
      return Errorf("tls: %s: %s", op, OpenSSLErrorText());
    }
    if (Error e = WaitReady(fd_, events, limit_)) return closed_.load() ? ErrClosed : e;
    return Error();
  }

  const int fd_;
  SSL_CTX* const ctx_;  // owned; kept for the life of ssl_
  std::mutex mu_;       // guards every call on ssl_
  SSL* const ssl_;
  std::atomic<bool> closed_{false};
  WaitLimit limit_;  // set and cleared by the task that dials, before the stream is shared
};

bool IsIPLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// SplitHostPort splits "host:port" and "[v6]:port".
bool SplitHostPort(const std::string& hp, std::string* host, std::string* port) {
  size_t colon = hp.rfind(':');
  if (colon == std::string::npos) return false;
  *host = hp.substr(0, colon);
  *port = hp.substr(colon + 1);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  return !port->empty();
}

Error LoadRoots(SSL_CTX* ctx, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
    ++count;
  }
  BIO_free(bio);
  ERR_clear_error();
  if (count == 0) return NewError("tls: no certificates in the given roots");
  return Error();
}

// SetBlocking switches O_NONBLOCK on the socket.
void SetBlocking(int fd, bool blocking) {
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

}  // namespace

Result<std::shared_ptr<Stream>> DialTCP(const std::string& host_port, const WaitLimit& limit) {
  std::string host, port;
  if (!SplitHostPort(host_port, &host, &port)) return Errorf("dial tcp %s: missing port in address", host_port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) return Errorf("dial tcp %s: lookup %s: %s", host_port, host, gai_strerror(gai));
  Error last = Errorf("dial tcp %s: connect: %s", host_port, ErrnoText(ECONNREFUSED));
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = Errorf("dial tcp %s: socket: %s", host_port, ErrnoText(errno));
      continue;
    }
    // The connect runs non-blocking so that the limit's deadline and
    // interrupter bound it.
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = r == 0 ? 0 : errno;
    if (err == EINPROGRESS || err == EINTR) {
      if (Error e = WaitReady(fd, POLLOUT, limit)) {
        ::close(fd);
        last = WrapError(Sprintf("dial tcp %s: %s", host_port, e), e);
        if (e == ErrInterrupted || e == ErrTimeout) break;
        continue;
      }
      socklen_t len = sizeof err;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err == 0) {
      freeaddrinfo(res);
      SetBlocking(fd, true);
      // TCP_NODELAY, and keepalive probes so that a dead path under an idle
      // connection ends it within about a minute.
      evloop::SetStreamOptions(fd);
      return std::shared_ptr<Stream>(NewFdStream(fd));
    }
    last = Errorf("dial tcp %s: connect: %s", host_port, ErrnoText(err));
    ::close(fd);
  }
  freeaddrinfo(res);
  return last;
}

std::shared_ptr<Stream> NewFdStream(int fd) { return std::make_shared<FdStream>(fd); }

namespace {

// Client-side TLS session resumption: the newest session a server gave us,
// per client context (one per verification setting) and server name and
// port, so that a re-dial or the next tunnel to the same relay skips the
// full handshake. Sessions are kept only for verified or same-setting
// contexts, never across settings.
struct SessionCache {
  std::mutex mu;  // guards sessions
  std::map<std::pair<SSL_CTX*, std::string>, SSL_SESSION*> sessions;
};
SessionCache& sessionCache() {
  static auto* cache = new SessionCache();  // lives as long as the process
  return *cache;
}
// The key names the server for session resumption; the SSL object owns it
// (freed with it).
void freeSessionKey(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); }
int sessionKeyIndex() {
  static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeSessionKey);
  return index;
}
// onNewSession stores a session the server handed out (TLS 1.3 sends them
// after the handshake). A TLS 1.2 session is the connection's own: the cache
// keeps that very object (returns 1), and OpenSSL withdraws it if the
// connection ends without close_notify, as TLS 1.2 requires. A TLS 1.3 ticket
// stands on its own and stays valid however the connection that brought it
// ends (tunnels are mostly cut, not shut down): the cache keeps a copy, which
// that withdrawal does not touch (returns 0: OpenSSL keeps its reference).
int onNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* key = static_cast<std::string*>(SSL_get_ex_data(ssl, sessionKeyIndex()));
  if (key == nullptr) return 0;
  const bool ticket = SSL_SESSION_get_protocol_version(session) == TLS1_3_VERSION;
  SSL_SESSION* kept = ticket ? SSL_SESSION_dup(session) : session;
  if (kept == nullptr) return 0;
  SessionCache& cache = sessionCache();
  std::lock_guard<std::mutex> lock(cache.mu);
  SSL_SESSION*& slot = cache.sessions[{SSL_get_SSL_CTX(ssl), *key}];
  if (slot) SSL_SESSION_free(slot);
  slot = kept;
  return ticket ? 0 : 1;
}
// resumeSession offers the cached session for the key, if any.
void resumeSession(SSL* ssl, const std::string& key) {
  SessionCache& cache = sessionCache();
  std::lock_guard<std::mutex> lock(cache.mu);
  auto it = cache.sessions.find({SSL_get_SSL_CTX(ssl), key});
  if (it != cache.sessions.end() && SSL_SESSION_is_resumable(it->second)) SSL_set_session(ssl, it->second);
}

}  // namespace

Result<SSL_CTX*> ClientContext(const TLSConfig& config) {
  // Contexts live as long as the process: one per setting, and the settings
  // of one process are few (the trust file, insecure or not).
  static std::mutex mu;
  static auto* contexts = new std::map<std::pair<bool, std::string>, SSL_CTX*>();
  // The system's roots come from the files OpenSSL's environment names, which
  // are part of the setting.
  std::string roots = config.root_cas_pem;
  if (roots.empty()) {
    for (const char* var : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      const char* v = std::getenv(var);
      roots += std::string("system:") + (v ? v : "") + "\n";
    }
  }
  std::pair<bool, std::string> key{config.insecure_skip_verify, config.insecure_skip_verify ? std::string() : roots};
  std::lock_guard<std::mutex> lock(mu);
  if (auto it = contexts->find(key); it != contexts->end()) return it->second;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return Errorf("tls: %s", OpenSSLErrorText());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // TLS 1.3 suites in the order browsers offer them: AES-128-GCM first (the
  // suite every TLS 1.3 peer must have; about 1.6x faster than AES-256-GCM
  // with AES-NI, which is most of the tunnel's CPU per byte), then the others.
  SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
  // Idle connections give their read and write buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  // Reading ahead takes up to four full records per system call while bytes
  // are in flight (the buffer is given back when empty).
  SSL_CTX_set_default_read_buffer_len(ctx, 4 * (16384 + 512));
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, onNewSession);
  if (!config.insecure_skip_verify) {
    Error roots = config.root_cas_pem.empty()
                      ? (SSL_CTX_set_default_verify_paths(ctx) == 1 ? Error() : NewError("tls: no system roots"))
                      : LoadRoots(ctx, config.root_cas_pem);
    if (roots) {
      SSL_CTX_free(ctx);
      return roots;  // not kept: a later dial tries again
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  contexts->emplace(std::move(key), ctx);
  return ctx;
}

Result<SSL*> NewClientSSL(const TLSConfig& config, const std::string& host, int fd) {
  IgnoreSigpipe();
  Result<SSL_CTX*> shared = ClientContext(config);
  if (!shared.ok()) return shared.error();
  std::string name = config.server_name.empty() ? host : config.server_name;
  SSL* ssl = SSL_new(shared.value());
  if (ssl == nullptr) return Errorf("tls: %s", OpenSSLErrorText());
  SSL_set_fd(ssl, fd);
  SSL_set_read_ahead(ssl, 1);
  if (!IsIPLiteral(name)) SSL_set_tlsext_host_name(ssl, name.c_str());
  auto* key = new std::string(name + "|" + host);
  SSL_set_ex_data(ssl, sessionKeyIndex(), key);  // owned by ssl from here on
  resumeSession(ssl, *key);
  if (!config.insecure_skip_verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (IsIPLiteral(name)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
    }
  }
  return ssl;
}

Error ClientHandshakeError(SSL* ssl, int err) {
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) return Errorf("tls: failed to verify certificate: %s", X509_verify_cert_error_string(verify));
  if (err == SSL_ERROR_SYSCALL && errno != 0) return Errorf("tls: handshake failed: %s", ErrnoText(errno));
  return Errorf("tls: handshake failed: %s", OpenSSLErrorText());
}

Result<std::shared_ptr<Stream>> TLSClient(std::shared_ptr<Stream> plain, const TLSConfig& config,
                                          const std::string& host, const WaitLimit& limit) {
  int fd = ::dup(plain->Fd());  // the TLS stream owns its own descriptor; plain goes away
  if (fd < 0) return OpError("dup", errno);
  plain.reset();
  Result<SSL*> made = NewClientSSL(config, host, fd);
  if (!made.ok()) {
    ::close(fd);
    return made.error();
  }
  SSL* ssl = made.value();
  SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
  SSL_CTX_up_ref(ctx);  // the stream holds a reference
  auto stream = std::make_shared<TLSStream>(fd, ctx, ssl);  // owns fd, ssl and the reference from here on
  // The handshake runs on the non-blocking socket, waiting within the limit.
  SetBlocking(fd, false);
  for (;;) {
    ERR_clear_error();
    int ret = SSL_connect(ssl);
    if (ret == 1) break;
    int err = SSL_get_error(ssl, ret);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (Error e = WaitReady(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, limit)) {
        return WrapError(Sprintf("tls: handshake: %s", e), e);
      }
      continue;
    }
    return ClientHandshakeError(ssl, err);
  }
  return std::shared_ptr<Stream>(stream);
}

Result<std::shared_ptr<Stream>> TLSServer(int fd, SSL_CTX* ctx) {
  SSL_CTX_up_ref(ctx);
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) {
    SSL_CTX_free(ctx);
    ::close(fd);
    return Errorf("tls: %s", OpenSSLErrorText());
  }
  SSL_set_fd(ssl, fd);
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_options(ssl, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  SSL_set_read_ahead(ssl, 1);
  auto stream = std::make_shared<TLSStream>(fd, ctx, ssl);
  ERR_clear_error();
  if (SSL_accept(ssl) != 1) return Errorf("tls: server handshake failed: %s", OpenSSLErrorText());
  SetBlocking(fd, false);
  return std::shared_ptr<Stream>(stream);
}

std::string OpenSSLErrorText() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "unknown error" : text;
}

}  // namespace ostra::websocket

// The development relay's server: listener, TLS handshakes, request routing,
// session requests and the hand-over of "/connect" upgrades to sessions.
#include "tools/devrelay/relay.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>
#include <system_error>

#include "internal/base/format.h"
#include "internal/base/oserror.h"
#include "internal/base/task.h"
#include "tools/devrelay/net.h"
#include "tools/devrelay/wsframe.h"

namespace ostra::devrelay {
namespace {

constexpr int kRequestTimeoutSeconds = 10;  // TLS handshake and each request head must arrive within this
constexpr int kMaxRequestsPerConnection = 100;  // a persistent connection is closed after this many

// Succeeds only when from_chars consumes the whole string: "" fails, "42x" stops at 'x' and fails,
// a sign fails, and a value above the uint64_t range fails with result_out_of_range.
bool ParseDecimal(const std::string& s, uint64_t* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

// Takes the list by value and lowercases that copy, so the token must be given in lowercase; items
// are split on commas and trimmed of spaces only. For "keep-alive, Upgrade" the items are
// "keep-alive" and "upgrade", so "upgrade" matches.
bool HasToken(std::string list, std::string_view token) {
  for (auto& ch : list) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  size_t start = 0;
  // The <= bound also checks the empty item after a trailing comma before the npos break ends the
  // loop.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (item == token) return true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return false;
}

std::string Text(int status, std::string_view body) { return Response(status, "text/plain; charset=utf-8", body); }

}  // namespace

std::string StatusSnapshot::JSON() const {
  nlohmann::json j = {{"logins", logins},
                      {"sessions", sessions},
                      {"sessions_created", sessions_created},
                      {"connects", connects},
                      {"redials", redials},
                      {"rejected_redials", rejected_redials},
                      {"drops", drops},
                      {"short_messages", short_messages},
                      {"protocol_errors", protocol_errors}};
  return j.dump();
}

// The fault switches and auto-approval are copied out of the const options into fields that
// faults() and SetAutoApprove change while the relay runs.
Relay::Relay(Options options, logutil::LoggerPtr logger) : options_(std::move(options)), logger_(std::move(logger)) {
  faults_.drop_every = options_.drop_every;
  faults_.redial_403 = options_.redial_403;
  faults_.short_every = options_.short_every;
  faults_.ack_delay_ms = options_.ack_delay_ms;
  auto_approve_ = options_.auto_approve;
}

// Steps run in dependency order: TLS material (generated when no certificate file is given), then
// the server context, then the listener, which stores the bound port (a listen port of 0 becomes
// the real one), then the wake-up eventfd, and only then the accept thread.
Result<std::unique_ptr<Relay>> Relay::Start(const Options& options, logutil::LoggerPtr logger) {
  std::unique_ptr<Relay> r(new Relay(options, std::move(logger)));
  auto material = options.cert_file.empty() ? GenerateTLSMaterial()
                                            : LoadTLSMaterial(options.cert_file, options.key_file);
  if (!material) return material.error();
  r->tls_ = std::move(*material);
  auto ctx = NewServerContext(r->tls_);
  if (!ctx) return ctx.error();
  r->ctx_ = std::move(*ctx);
  auto fd = ListenLoopback(options.listen, &r->port_);
  if (!fd) return fd.error();
  r->listen_fd_ = *fd;
  r->stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The thread holds a raw pointer; it stays valid because Stop, called by the destructor, joins
  // this thread first.
  r->accept_thread_ = std::thread([rp = r.get()] { rp->acceptLoop(); });
  r->logger_->Printf("listening on %s", r->Address());
  return r;
}

Relay::~Relay() { Stop(); }

// The host comes from the listen option and the port from the bound port_. An IPv6 host gets
// brackets: "::1" with port 40123 gives "[::1]:40123".
std::string Relay::Address() const {
  std::string host, port;
  SplitHostPort(options_.listen, &host, &port);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return Sprintf("%s:%d", host, port_);
}

// The exchange lets only the first call run. Order matters: wake and join the accept loop so no
// new connection arrives, shut down open request sockets so blocked reads return, wait for every
// serving task, and only then stop sessions.
void Relay::Stop() {
  if (stopping_.exchange(true)) return;
  uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  if (accept_thread_.joinable()) accept_thread_.join();
  std::map<std::string, std::shared_ptr<Session>> sessions;
  {
    std::unique_lock<std::mutex> lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // The wait releases mu_, which serveConnection needs to take for its final bookkeeping.
    served_.wait(lock, [this] { return serving_ == 0; });
    sessions.swap(sessions_);
  }
  // Sessions are stopped outside mu_ because Session::Stop joins the session's thread.
  for (auto& [sid, s] : sessions) s->Stop();
  sessions.clear();
  ::close(listen_fd_);
  ::close(stop_fd_);
}

StatusSnapshot Relay::Status() {
  // Ended sessions are reaped first, so the sessions count covers only live ones.
  reapSessions();
  StatusSnapshot s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    s.sessions = sessions_.size();
  }
  s.logins = stats_.logins;
  s.sessions_created = stats_.sessions_created;
  s.connects = stats_.connects;
  s.redials = stats_.redials;
  s.rejected_redials = stats_.rejected_redials;
  s.drops = stats_.drops;
  s.short_messages = stats_.short_messages;
  s.protocol_errors = stats_.protocol_errors;
  return s;
}

void Relay::acceptLoop() {
  // Ended sessions are reaped once a second, not on every accept: with
  // thousands of sessions a scan per accept makes opening them quadratic.
  SpareDescriptor spare;
  auto last_reap = std::chrono::steady_clock::now();
  uint64_t refused_total = 0;
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // Any poll error other than EINTR ends accepting for good; the one-second time-out lets
    // reaping run with no traffic.
    if (::poll(fds, 2, 1000) < 0 && errno != EINTR) {
      logger_->Printf("poll on the listener failed: %s", ErrnoText(errno));
      return;
    }
    if (auto now = std::chrono::steady_clock::now(); now - last_reap >= std::chrono::seconds(1)) {
      reapSessions();
      last_reap = now;
    }
    // Both the eventfd written by Stop and the flag end the loop, whichever is seen first.
    if (fds[1].revents || stopping_) return;
    if (!(fds[0].revents & POLLIN)) continue;
    bool refused = false;
    int fd = spare.Accept(listen_fd_, &refused);
    if (fd < 0) {
      if (refused) {
        refused_total++;
        logger_->Printf("out of descriptors: refused a connection (%d so far)", refused_total);
      } else if (errno == EMFILE || errno == ENFILE) {
        // Nothing could be refused either: wait for descriptors to be freed
        // rather than poll a readable listener in a tight loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      } else if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
        logger_->Printf("accept failed: %s", ErrnoText(errno));
      }
      continue;
    }
    {
      // The connection is counted before its task exists, so Stop's wait covers a connection whose
      // task has not started yet.
      std::lock_guard<std::mutex> lock(mu_);
      serving_++;
      open_fds_.insert(fd);
    }
    // A waiting thread of the shared pool serves it, so a connection does
    // not cost a thread's start (a new stack, its first page faults).
    if (Error err = Go([this, fd] { serveConnection(fd); })) {
      // Out of threads (or what a thread needs): refuse this connection, keep serving.
      logger_->Printf("refusing a connection: no thread to serve it: %v", err);
      // Undoes the bookkeeping above and wakes Stop, which may be waiting on serving_.
      std::lock_guard<std::mutex> lock(mu_);
      open_fds_.erase(fd);
      ::close(fd);
      serving_--;
      served_.notify_all();
    }
  }
}

// Handshakes, then serves requests until one ends the connection. A "/connect" upgrade passes fd
// and ssl to a session, and then neither is freed here.
void Relay::serveConnection(int fd) {
  // A client that goes away while TLS writes to it (a response, or the
  // close_notify answering its own) must not end the process that embeds the
  // relay: SIGPIPE is blocked in this thread, and writes fail with EPIPE.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  // Handshake records, answers and frames go out at once, as from a real relay.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The time-out bounds blocking reads and writes alike, so an idle or stalled client frees its
  // task within 10 seconds.
  timeval tv{kRequestTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(ctx_.get());
  SSL_set_fd(ssl, fd);
  bool handed_over = false;
  if (SSL_accept(ssl) != 1) {
    logger_->Printf("TLS handshake failed: %s", OpenSSLError());
  } else {
    // Requests one after another on the connection (persistent HTTP/1.1), as
    // from a real relay's front end, until the client asks to close, a
    // request is bad, an upgrade takes the connection over, or the client
    // stays quiet past the receive time-out.
    std::string pending;  // bytes read past the previous request
    // Bytes left over from the previous request are served before the socket is read again. For
    // example, with 300 pending bytes a 4096-byte read returns those 300, and the next read goes
    // to SSL_read.
    auto read = [ssl, &pending](char* buf, size_t n) -> long {
      if (pending.empty()) return SSL_read(ssl, buf, static_cast<int>(n));
      const size_t k = std::min(n, pending.size());
      pending.copy(buf, k);
      pending.erase(0, k);
      return static_cast<long>(k);
    };
    for (int served = 0;; ++served) {
      std::string leftover;
      auto req = ReadRequest(read, &leftover);
      // No request after at least one served one is a client closing an idle connection. On the
      // first request the same error is answered with 400.
      if (!req && served > 0 && Is(req.error(), ErrNoRequest)) break;
      std::string response;
      std::string carry;  // bytes past this request, kept for the next one
      bool keep_alive = false;
      if (!req) {
        logger_->Printf("bad request: %v", req.error());
        response = Text(400, req.error().Text() + "\n");
      } else {
        // served counts from 0, so on the 100th request 99 + 1 < 100 fails and the connection
        // closes after that response.
        keep_alive = WantsKeepAlive(*req) && served + 1 < kMaxRequestsPerConnection;
        // leftover is copied before it is moved into route. If the request was no upgrade, the
        // copy feeds the next request.
        carry = leftover;  // route hands leftover to an upgrade, which then owns the connection
        response = route(*req, fd, ssl, std::move(leftover), &handed_over);
        if (handed_over) break;
      }
      // While stopping, every response goes out without keep-alive, so the connection then closes.
      if (keep_alive && !stopping_) response = KeepAlive(std::move(response));
      else keep_alive = false;
      // A short or failed write ends the connection without close_notify.
      if (SSL_write(ssl, response.data(), static_cast<int>(response.size())) != static_cast<int>(response.size())) {
        break;
      }
      if (!keep_alive) {
        SSL_shutdown(ssl);
        break;
      }
      // The carried bytes were read before what pending still holds, so they go in front.
      pending = carry + pending;
    }
  }
  // Serving threads are reused, so this thread's OpenSSL error queue is emptied before the next
  // connection.
  ERR_clear_error();
  std::lock_guard<std::mutex> lock(mu_);
  open_fds_.erase(fd);
  // After a hand-over the session owns ssl and fd and frees them.
  if (!handed_over) {
    SSL_free(ssl);
    ::close(fd);
  }
  serving_--;
  served_.notify_all();
}

// Only "/connect" receives the socket, the TLS stream and leftover; the status path also reaps
// ended sessions through Status.
std::string Relay::route(const Request& req, int fd, SSL* ssl, std::string leftover, bool* handed_over) {
  if (req.path == "/cookie" || req.path == "/_cookie") return handleLogin(req);
  if (req.path == "/proxy") return handleProxy(req);
  if (req.path == "/connect") return handleConnect(req, fd, ssl, std::move(leftover), handed_over);
  if (req.path == "/_devrelay/status") return Response(200, "application/json", Status().JSON() + "\n");
  return Text(404, "not found\n");
}

bool Relay::validCookie(const Request& req) {
  std::string value = req.Cookie(options_.cookie_name);
  std::lock_guard<std::mutex> lock(mu_);
  // An absent cookie reads as empty and is never valid.
  return !value.empty() && cookies_.count(value) > 0;
}

// The session's constructor starts its thread. Only the insertion into sessions_ and the counter
// need mu_.
std::string Relay::newSession(int target_fd) {
  std::string sid = RandomHex(16);
  auto logger = logutil::ForkLoggerWithPrefix(logger_, "[devrelay " + sid.substr(0, 8) + "] ");
  auto session = std::make_shared<Session>(sid, target_fd, &faults_, &stats_, logger, options_.idle_timeout);
  std::lock_guard<std::mutex> lock(mu_);
  sessions_[sid] = std::move(session);
  stats_.sessions_created++;
  return sid;
}

std::shared_ptr<Session> Relay::findSession(const std::string& sid) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(sid);
  // An ended session that is not reaped yet counts as unknown.
  return it == sessions_.end() || it->second->Done() ? nullptr : it->second;
}

// Ended sessions are moved out under the lock and stopped after it, since stopping joins each
// session's thread.
void Relay::reapSessions() {
  std::vector<std::shared_ptr<Session>> ended;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->second->Done()) {
        ended.push_back(std::move(it->second));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined here, outside the lock.
  for (auto& s : ended) s->Stop();
}

// Checks run in this order: method, cookie (a redirect to the login page), user agent, parameters,
// allow list, forced certificate failure, then the dial.
std::string Relay::handleProxy(const Request& req) {
  if (req.method != "GET") return Text(405, "method not allowed\n");
  if (!validCookie(req)) return Response(302, "", "", {{"Location", "/cookie"}});
  if (!req.Header("user-agent").starts_with(options_.user_agent_prefix)) {
    return Text(400, "unexpected user agent\n");
  }
  // A host parameter that is present wins even when empty, and then the request fails with 400.
  std::string host = req.HasParam("host") ? req.Param("host") : req.Param("vrip");
  uint64_t port = 0;
  if (host.empty() || !ParseDecimal(req.Param("port"), &port) || port == 0 || port > 65535) {
    return Text(400, "host (or vrip) and port required\n");
  }
  // For host=db&port=5432 the key is "db:5432"; the session dials the loopback target that the
  // allow list maps it to.
  std::string dest = Sprintf("%s:%d", host, port);
  auto allowed = options_.allow.find(dest);
  if (allowed == options_.allow.end()) {
    logger_->Printf("session request for %s refused: not allowed", dest);
    return Text(403, "destination not allowed\n");
  }
  // Checked after the allow list, so only allowed destinations are answered with 525.
  if (options_.cert_fail_ports.count(static_cast<int>(port))) {
    logger_->Printf("session request for %s: destination certificate check fails (switch)", dest);
    return Text(525, "destination certificate could not be verified\n");
  }
  // The dialed socket becomes the session's target, and the session closes it when it ends.
  auto fd = DialLoopback(allowed->second, std::chrono::seconds(5));
  if (!fd) {
    logger_->Printf("session request for %s: %v", dest, fd.error());
    return Text(502, "destination unreachable\n");
  }
  std::string sid = newSession(*fd);
  logger_->Printf("session %s created for %s (target %s)", sid.substr(0, 8), dest, allowed->second);
  // The body is the bare session id, which "/connect" takes as sid.
  return Response(200, "text/plain", sid);
}

std::string Relay::handleConnect(const Request& req, int fd, SSL* ssl, std::string leftover, bool* handed_over) {
  if (req.method != "GET" || !HasToken(req.Header("upgrade"), "websocket") ||
      !HasToken(req.Header("connection"), "upgrade") || req.Header("sec-websocket-version") != "13" ||
      req.Header("sec-websocket-key").empty()) {
    return Text(400, "not a WebSocket upgrade\n");
  }
  // With a fixed target no cookie is needed, and an unknown non-empty sid creates its session
  // here.
  const bool open_mode = !options_.fixed_target.empty();
  if (!open_mode && !validCookie(req)) return Text(403, "not signed in\n");
  uint64_t ack = 0, pos = 0;
  // A missing ack or pos reads as empty and fails ParseDecimal, so both are required.
  if (!ParseDecimal(req.Param("ack"), &ack) || !ParseDecimal(req.Param("pos"), &pos)) {
    return Text(400, "ack and pos must be decimal numbers\n");
  }
  std::string sid = req.Param("sid");
  auto session = findSession(sid);
  if (!session && open_mode && !sid.empty()) {
    // Dials before taking mu_, so a slow target does not hold up other requests.
    auto target = DialLoopback(options_.fixed_target, std::chrono::seconds(5));
    if (!target) {
      logger_->Printf("fixed target %s: %v", options_.fixed_target, target.error());
      return Text(502, "target unreachable\n");
    }
    auto logger = logutil::ForkLoggerWithPrefix(logger_, "[devrelay " + sid.substr(0, 8) + "] ");
    auto created = std::make_shared<Session>(sid, *target, &faults_, &stats_, logger, options_.idle_timeout);
    std::shared_ptr<Session> unused;  // stopped outside the lock
    {
      std::lock_guard<std::mutex> lock(mu_);
      // operator[] may insert an empty slot. It is filled here when empty or when its session
      // ended.
      auto& slot = sessions_[sid];
      if (!slot || slot->Done()) {
        unused = std::move(slot);
        slot = created;
        stats_.sessions_created++;
      } else {
        unused = created;  // a concurrent dial of the same id won; its session is used
      }
      session = slot;
    }
    // Stopping joins the session's thread, so it happens outside mu_.
    if (unused) unused->Stop();
  }
  if (!session) return Text(403, "unknown session\n");
  // A session attached before is being re-dialed. The redial_403 switch refuses only such
  // re-dials, never a first attach.
  const bool redial = session->Attachments() > 0;
  if (redial && faults_.redial_403) {
    stats_.rejected_redials++;
    logger_->Printf("fault: refusing re-dial of session %s with 403", sid.substr(0, 8));
    return Text(403, "re-dial refused\n");
  }
  stats_.connects++;
  if (redial) stats_.redials++;
  // The session writes the 101 answer itself with this accept key, so nothing is written here.
  Upgrade up{fd, ssl, std::move(leftover), AcceptKey(req.Header("sec-websocket-key")), ack, pos};
  // Attach fails when the session's loop ended after findSession returned it.
  if (!session->Attach(up)) return Text(403, "unknown session\n");  // it ended meanwhile
  *handed_over = true;
  return "";
}

}  // namespace ostra::devrelay

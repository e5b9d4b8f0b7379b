// Test fixtures of the tunnel tests (see tunnel_test_util.h).
#include "internal/websockets/tunnel_test_util.h"

#include <poll.h>

#include <cstring>

#include "internal/base/format.h"

namespace ostra::websockets::testing {

// Splits the part after the first '?' on '&'. Each key runs to its first '=', and a key with no
// '=' gets an empty value. Empty pairs are skipped, a later duplicate key overwrites an earlier
// one, and nothing is percent-decoded. For example, "?a=1&&b" gives {a: "1", b: ""}.
std::map<std::string, std::string> Query(const std::string& target) {
  std::map<std::string, std::string> out;
  size_t q = target.find('?');
  if (q == std::string::npos) return out;
  std::string rest = target.substr(q + 1);
  size_t start = 0;
  // The comparison uses "<=" so a piece after a trailing '&' is still visited; it is empty and
  // skipped.
  while (start <= rest.size()) {
    size_t amp = rest.find('&', start);
    std::string pair = rest.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    size_t eq = pair.find('=');
    if (!pair.empty()) out[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

// Reads one whole message and returns its type with its payload. Any failure returns -1 with the
// error text.
std::pair<int, std::string> RelayConn::Recv() {
  websocket::NextReaderResult next = ws->NextReader();
  if (next.err) return {-1, next.err.Text()};
  std::string out;
  uint8_t buf[65536];
  for (;;) {
    websocket::IOResult r = next.reader->Read(buf, sizeof buf);
    // Bytes are appended before the error check because a read can return data together with EOF.
    out.append(reinterpret_cast<const char*>(buf), r.n);
    if (r.err == websocket::ErrEOF) break;
    if (r.err) return {-1, r.err.Text()};
  }
  return {next.type, out};
}

// Sends one binary message: the header as 4 big-endian bytes, then the payload. For example,
// 0x00001000 becomes 00 00 10 00.
Error RelayConn::Send(uint32_t header, const std::string& payload) {
  std::string msg(4, '\0');
  msg[0] = static_cast<char>(header >> 24);
  msg[1] = static_cast<char>(header >> 16);
  msg[2] = static_cast<char>(header >> 8);
  msg[3] = static_cast<char>(header);
  msg += payload;
  return ws->WriteMessage(websocket::kBinaryMessage, reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
}

// Reverses the header encoding. A message shorter than 4 bytes yields 0.
uint32_t HeaderOf(const std::string& m) {
  if (m.size() < 4) return 0;
  return (uint32_t{static_cast<uint8_t>(m[0])} << 24) | (uint32_t{static_cast<uint8_t>(m[1])} << 16) |
         (uint32_t{static_cast<uint8_t>(m[2])} << 8) | uint32_t{static_cast<uint8_t>(m[3])};
}

// Every accepted TLS stream has its request read and passed, with its accept index, to the answer
// callback. A status other than 101 gets an empty-bodied refusal. On 101 the upgrade completes and
// the RelayConn is recorded and handed to Next. The handler then blocks on release until the relay
// is destroyed.
ScriptRelay::ScriptRelay(SSL_CTX* ctx, std::function<int(const Request&, int)> answer) : answer_(std::move(answer)) {
  server_ = std::make_unique<websocket::testutil::TLSTestServer>(
      ctx, [this](std::shared_ptr<websocket::Stream> s, int index) {
        Result<Request> req = websocket::testutil::ReadRequest(*s);
        if (!req.ok()) return;
        // With no callback, every dial is accepted.
        int status = answer_ ? answer_(req.value(), index) : 101;
        if (status != 101) {
          websocket::testutil::WriteAll(*s, Sprintf("HTTP/1.1 %d Refused\r\nContent-Length: 0\r\n\r\n", status));
          return;
        }
        websocket::testutil::Accept101(*s, req.value());
        auto rc = std::make_shared<RelayConn>();
        rc->req = req.value();
        rc->query = Query(rc->req.target);
        rc->stream = s;
        rc->ws = websocket::Conn::NewConn(s, true, 66560, 66560);
        {
          std::lock_guard<std::mutex> lock(mu_);
          all_.push_back(rc);
        }
        conns_->Send(rc);
        rc->release->Recv();
      });
}

// Every release channel is closed before the server is reset, so no handler is left blocked while
// the server shuts down.
ScriptRelay::~ScriptRelay() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& rc : all_) rc->release->Close();
  }
  conns_->Close();
  server_.reset();
}

// Waits up to 10 seconds of real time, even when the tunnel runs on a fake clock. Returns nullptr
// on timeout or once conns_ is closed.
std::shared_ptr<RelayConn> ScriptRelay::Next() {
  std::optional<std::shared_ptr<RelayConn>> rc;
  std::optional<TimePoint> timeout;
  auto timer = RealClock().After(std::chrono::seconds(10));
  if (Select({OnRecv(conns_, &rc), OnRecv(timer, &timeout)}).index != 0 || !rc) return nullptr;
  return *rc;
}

// The test keeps one end of the socketpair as fd, and the tunnel gets the other end as its pipe.
LocalEnd::LocalEnd() {
  int sp[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) std::abort();
  fd = sp[0];
  pipe = NewSocketPipe(sp[1]);
}

LocalEnd::~LocalEnd() { ::close(fd); }

// Reads until EOF, a read error or 30 seconds pass. Polling in 100 ms steps lets the deadline be
// checked. On timeout it returns whatever arrived.
std::string LocalEnd::ReadAll() {
  std::string out;
  char buf[65536];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// MSG_NOSIGNAL makes a write to a closed peer fail instead of raising SIGPIPE. Any failure just
// stops the write.
void LocalEnd::WriteAll(const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Start runs on its own thread, and its result arrives through the promise. The lambda holds a
// shared copy of the promise, which keeps it alive after the constructor returns.
Running::Running(std::shared_ptr<Tunnel> t, std::shared_ptr<BidirectionalPipe> pipe) : tunnel(std::move(t)) {
  auto promise = std::make_shared<std::promise<Error>>();
  ended = promise->get_future();
  thread = std::thread([this, promise, pipe] { promise->set_value(tunnel->Start(pipe)); });
}

// A tunnel still running is cancelled so the join cannot hang. After a successful Wait, ended is
// no longer valid, so Cancel is skipped.
Running::~Running() {
  if (ended.valid() && ended.wait_for(std::chrono::seconds(0)) != std::future_status::ready) tunnel->Cancel();
  thread.join();
}

// Returns false if Start has not returned within limit. Otherwise the result is stored in result.
bool Running::Wait(std::chrono::seconds limit) {
  if (ended.wait_for(limit) != std::future_status::ready) return false;
  result = ended.get();
  return true;
}

class LogCapture::Sink final : public logutil::Writer {
 public:
  // Each Write is stored as a separate entry.
  Error Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(bytes);
    return Error();
  }
  std::mutex mu;  // guards lines
  std::vector<std::string> lines;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  logger = std::make_shared<logutil::Logger>(sink_, "[websocket_proxy] ", logutil::Logger::kMsgPrefix);
}

// The lines are copied under the lock, so callers can iterate without holding it.
std::vector<std::string> LogCapture::Lines() {
  std::lock_guard<std::mutex> lock(sink_->mu);
  return sink_->lines;
}

bool LogCapture::Contains(const std::string& text) {
  for (const std::string& l : Lines()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

// A xorshift generator whose low byte is kept at each step. The same seed always gives the same
// bytes, so a sender and a checker can compare large payloads.
std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u + static_cast<uint32_t>(seed);
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

// Builds the same options as TunnelTest::NewDialled: certificate checks stay on and trust
// root_pem.
TunnelOptions TrustingOptions(const std::string& root_pem, Clock* clock) {
  TunnelOptions opts;
  opts.clock = clock;
  opts.root_cas_pem = root_pem;
  opts.insecure = [] { return false; };
  return opts;
}

}  // namespace ostra::websockets::testing

// Test helpers: throw-away certificates, the TLS test server, raw frames.
#include "websocket/testutil.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "internal/base/format.h"
#include "tests/support/loopback.h"
#include "tools/devcerts/devcerts.h"

namespace ostra::websocket::testutil {
// Frees the context made in MakeTestCA; SSL_CTX_free accepts a null pointer, which is what remains
// if SSL_CTX_new failed.
TestCA::~TestCA() { SSL_CTX_free(server_ctx); }

// Failures are recorded with EXPECT rather than ASSERT, so the function still returns a TestCA. If
// generation fails, the context holds no certificate, and later handshakes fail instead of the
// suite dereferencing a null result.
std::unique_ptr<TestCA> MakeTestCA() {
  auto material = devcerts::Generate("ostralink test root");
  EXPECT_TRUE(material.ok()) << material.error().Text();
  auto out = std::make_unique<TestCA>();
  out->server_ctx = SSL_CTX_new(TLS_server_method());
  if (!material.ok()) return out;
  auto cert = devcerts::ParseCert(material->cert_pem);
  auto key = devcerts::ParseKey(material->key_pem);
  EXPECT_TRUE(cert.ok() && key.ok());
  // The client trusts the issuing root (ca_pem), not the server certificate itself, so
  // verification has to chain from the server certificate up to this root.
  out->root_pem = material->ca_pem;
  if (cert.ok() && key.ok()) {
    SSL_CTX_use_certificate(out->server_ctx, cert->get());
    SSL_CTX_use_PrivateKey(out->server_ctx, key->get());
  }
  return out;
}

// The loopback listener is created with a backlog of 64. listen_fd_ and port_ are set before the
// accept thread starts, because AcceptLoop reads listen_fd_ and URL reads port_.
TLSTestServer::TLSTestServer(SSL_CTX* ctx, Handler handler) : ctx_(ctx), handler_(std::move(handler)) {
  ostra::testing::LoopbackListener l = ostra::testing::ListenLoopback(64);
  EXPECT_GE(l.fd, 0) << "no listening socket on 127.0.0.1";
  listen_fd_ = l.fd;
  port_ = l.port;
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

// stopping_ is set first, so that AcceptLoop treats the accept4 failure caused by shutdown as its
// cue to return. The thread is joined before the descriptor is closed, so it never calls accept4
// on a closed or reused descriptor.
TLSTestServer::~TLSTestServer() {
  stopping_.store(true);
  ::shutdown(listen_fd_, SHUT_RDWR);
  accept_thread_.join();
  ::close(listen_fd_);
  // Closing each registered stream under mu_ unblocks handlers waiting in reads. The threads are
  // swapped out and joined after the lock is released, because a worker takes mu_ itself to
  // register its stream.
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& s : streams_) s->Close();
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::string TLSTestServer::URL(const std::string& path) const { return Sprintf("wss://127.0.0.1:%d%s", port_, path); }

void TLSTestServer::AcceptLoop() {
  while (!stopping_.load()) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_.load()) return;
      continue;
    }
    // fetch_add returns the previous count, so connections get indexes 0, 1, 2, ... in accept
    // order. Accepted() reads the same counter.
    int index = accepted_.fetch_add(1);
    std::lock_guard<std::mutex> lock(mu_);
    workers_.emplace_back([this, fd, index] {
      // The TLS handshake runs on the worker thread, so a slow or failed handshake does not hold
      // up later accepts. A failed handshake never reaches the handler.
      Result<std::shared_ptr<Stream>> s = TLSServer(fd, ctx_);
      if (!s.ok()) return;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Checking under mu_ closes the race with the destructor. A worker that registers before
        // the destructor's sweep gets its stream closed there. A worker that arrives after the
        // sweep sees stopping_ and returns without running the handler.
        if (stopping_.load()) return;
        streams_.push_back(s.value());
      }
      handler_(s.value(), index);
      // The stream is closed even if the handler kept a copy of the pointer, so the client sees
      // the connection end once the handler returns.
      s.value()->Close();
    });
  }
}

// Bytes are read one at a time so that nothing past the blank line is consumed; frames the client
// sends right after the request stay in the stream for ReadFrame. The header block is capped at
// 65536 bytes. The method runs up to the first space, the target lies between the first and last
// spaces, and a repeated header name keeps its last value.
Result<Request> ReadRequest(Stream& s) {
  std::string text;
  uint8_t c;
  while (text.size() < 65536 && (text.size() < 4 || text.compare(text.size() - 4, 4, "\r\n\r\n") != 0)) {
    IOResult r = s.Read(&c, 1);
    if (r.err) return r.err;
    text += static_cast<char>(c);
  }
  Request req;
  size_t eol = text.find("\r\n");
  std::string line = text.substr(0, eol);
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = eol + 2;
  // Stopping two bytes short of the end keeps the final empty line of the terminator from being
  // parsed as a field.
  while (pos < text.size() - 2) {
    size_t end = text.find("\r\n", pos);
    std::string field = text.substr(pos, end - pos);
    size_t colon = field.find(':');
    std::string value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    req.header[CanonicalHeaderKey(field.substr(0, colon))] = value;
    pos = end + 2;
  }
  return req;
}

Error Accept101(Stream& s, const Request& req, const std::string& extra_lines) {
  auto key = req.header.find("Sec-Websocket-Key");
  // With no key, the accept value is computed from "" and the 101 is still written; the client is
  // left to reject it. Each entry in extra_lines must end in CRLF, because the final "\r\n" closes
  // the header block.
  std::string accept = ComputeAcceptKey(key == req.header.end() ? "" : key->second);
  return WriteAll(s, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                         accept + "\r\n" + extra_lines + "\r\n");
}

Result<Request> Upgrade(Stream& s) {
  Result<Request> req = ReadRequest(s);
  if (!req.ok()) return req;
  if (Error err = Accept101(s, req.value())) return err;
  return req;
}

// Short reads are retried. An error counts only while bytes are still missing, so a read that
// delivers the last bytes together with an error such as EOF succeeds. With n == 0 nothing is
// read.
static Error ReadN(Stream& s, uint8_t* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    IOResult r = s.Read(p + done, n - done);
    done += r.n;
    if (r.err && done < n) return r.err;
  }
  return Error();
}

// h holds the two header bytes and is then reused for the extended length. Second byte 126 means 2
// more bytes follow, big-endian (0x01 0x2C gives 300); 127 means 8 more bytes.
Result<Frame> ReadFrame(Stream& s) {
  uint8_t h[8];
  if (Error err = ReadN(s, h, 2)) return err;
  Frame f;
  f.fin = (h[0] & 0x80) != 0;
  f.rsv = h[0] & 0x70;
  f.opcode = h[0] & 0x0F;
  f.masked = (h[1] & 0x80) != 0;
  uint64_t len = h[1] & 0x7F;
  if (len >= 126) {
    size_t k = len == 126 ? 2 : 8;
    if (Error err = ReadN(s, h, k)) return err;
    len = 0;
    for (size_t i = 0; i < k; ++i) len = (len << 8) | h[i];
  }
  uint8_t key[4] = {0, 0, 0, 0};
  if (f.masked) {
    if (Error err = ReadN(s, key, 4)) return err;
  }
  f.payload.resize(len);
  if (Error err = ReadN(s, reinterpret_cast<uint8_t*>(f.payload.data()), len)) return err;
  if (f.masked) {
    // Unmasking XORs each byte with key[i % 4], so byte 5 uses key[1].
    for (size_t i = 0; i < len; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
  }
  return f;
}

Error WriteAll(Stream& s, std::string_view bytes) {
  // Only the error of a single Write call is returned; the byte count it reports is not checked.
  return s.Write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()).err;
}

// The code is written big-endian in two bytes (1000 is 0x03 0xE8), followed by the raw text bytes.
std::string CloseBody(int code, std::string_view text) {
  std::string out;
  out += static_cast<char>(code >> 8);
  out += static_cast<char>(code & 0xFF);
  out.append(text);
  return out;
}

namespace {
// alarm() arms SIGALRM, whose default action ends the process. Re-arming at each test start and
// cancelling at each test end makes the limit apply to one test at a time.
class WatchdogListener : public ::testing::EmptyTestEventListener {
 public:
  explicit WatchdogListener(unsigned seconds) : seconds_(seconds) {}
  void OnTestStart(const ::testing::TestInfo&) override { alarm(seconds_); }
  void OnTestEnd(const ::testing::TestInfo&) override { alarm(0); }

 private:
  unsigned seconds_;
};
}  // namespace

// Append hands ownership of the listener to the gtest listener list, which deletes it.
void InstallWatchdog(unsigned seconds) {
  ::testing::UnitTest::GetInstance()->listeners().Append(new WatchdogListener(seconds));
}

}  // namespace ostra::websocket::testutil

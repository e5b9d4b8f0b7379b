// Fuzzes the tunnel's handling of relay messages. A relay on 127.0.0.1 plays
// the input to the tunnel over real WebSocket connections on TLS (the tunnel dials
// by URL; it has no seam for an in-memory connection), and the local end is
// a socketpair.
//
// Input: a flags byte (local bytes to send, whether the local end then ends,
// pings), then records of [kind][length, 2 bytes][payload]. Kinds: binary
// message, acknowledgement-only message (payload's first 4 bytes), text
// message, ping, raw bytes, close frame, a binary message in two fragments,
// and the end of the current connection (later records go to the next one).
// A dial beyond the last connection is answered 403, which ends the tunnel.
// Every wait is bounded; a tunnel that does not end after Cancel is a finding.
#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "internal/base/clock.h"
#include "internal/logutil/logger.h"
#include "internal/websockets/pipe.h"
#include "internal/websockets/tunnel.h"
#include "tests/support/loopback.h"
#include "websocket/testutil.h"
#include "websocket/websocket.h"

namespace {

using namespace ostra;
using namespace std::chrono_literals;

// StopSignal wakes every waiting helper at once when a run is over, so a run
// costs what the tunnel takes and no polling interval on top.
class StopSignal {
 public:
  StopSignal() { fuzz::Check(::pipe2(fds_, O_CLOEXEC) == 0, "stop pipe"); }
  ~StopSignal() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void Stop() {
    stopped_.store(true);
    (void)!::write(fds_[1], "x", 1);
  }
  bool Stopped() const { return stopped_.load(); }
  int fd() const { return fds_[0]; }

 private:
  int fds_[2];
  std::atomic<bool> stopped_{false};
};

// WaitReadable waits up to ms for fd to become readable; false on time-out or stop.
bool WaitReadable(int fd, int ms, const StopSignal& stop) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
  if (::poll(p, 2, ms) <= 0) return false;
  return p[1].revents == 0 && p[0].revents != 0;
}

void SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Relay answers the tunnel's dials with the scripted connections, one at a
// time, over TLS with a test certificate (the tunnel dials wss:// only).
class Relay {
 public:
  Relay() : ca_(websocket::testutil::MakeTestCA()) {
    testing::LoopbackListener l = testing::ListenLoopback(16);
    fuzz::Check(l.fd >= 0, "relay listen");
    listen_fd_ = l.fd;
    url_ = "wss://127.0.0.1:" + std::to_string(l.port) + "/connect";
  }
  const std::string& URL() const { return url_; }
  const std::string& RootPEM() const { return ca_->root_pem; }

  // Run serves the connections until stop is set.
  void Run(const std::vector<std::string>& conns, const StopSignal& stop) {
    size_t next = 0;
    while (!stop.Stopped()) {
      if (!WaitReadable(listen_fd_, 1000, stop)) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // No step of the relay waits longer than this for the tunnel.
      timeval tv{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ca_->server_ctx);
      fuzz::Check(ssl != nullptr, "relay TLS");
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) Serve(ssl, fd, next < conns.size() ? &conns[next] : nullptr, stop);
      SSL_free(ssl);
      ++next;
      ::close(fd);
    }
  }

 private:
  // Readable: decrypted bytes are waiting, or the socket became readable.
  static bool Readable(SSL* ssl, int fd, int ms, const StopSignal& stop) {
    return SSL_pending(ssl) > 0 || WaitReadable(fd, ms, stop);
  }

  // Serve upgrades one connection and sends its bytes (403 without a script),
  // then ends the sending direction and reads until the tunnel lets go.
  static void Serve(SSL* ssl, int fd, const std::string* script, const StopSignal& stop) {
    std::string request;
    char buf[4096];
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      if (std::chrono::steady_clock::now() > deadline || stop.Stopped()) return;
      if (!Readable(ssl, fd, 100, stop)) continue;
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    std::string answer;
    if (script == nullptr) {
      answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    } else {
      static const std::string kField = "Sec-WebSocket-Key: ";
      size_t at = request.find(kField);
      std::string key;
      if (at != std::string::npos) {
        at += kField.size();
        key = request.substr(at, request.find("\r\n", at) - at);
      }
      answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: " + websocket::ComputeAcceptKey(key) + "\r\n\r\n" + *script;
    }
    // A write the tunnel does not take within the socket's time limit ends the connection.
    if (!answer.empty() && SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) <= 0) return;
    SSL_shutdown(ssl);  // close_notify: the end of the relay's sending direction
    ::shutdown(fd, SHUT_WR);
    deadline = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < deadline && !stop.Stopped()) {
      if (!Readable(ssl, fd, 100, stop)) continue;
      if (SSL_read(ssl, buf, sizeof buf) <= 0) return;
    }
  }

  std::unique_ptr<websocket::testutil::TestCA> ca_;
  int listen_fd_ = -1;
  std::string url_;
};

// Script turns the records into the byte streams of the relay's connections.
std::vector<std::string> Script(fuzz::FuzzInput& in) {
  std::vector<std::string> conns(1);
  while (!in.Empty() && conns.size() <= 8) {
    const uint8_t kind = in.Byte() % 8;
    const std::string payload = in.Take(in.Uint16() % 2048);
    std::string& out = conns.back();
    switch (kind) {
      case 0: out += fuzz::EncodeFrame(0x82, payload); break;
      case 1: out += fuzz::EncodeFrame(0x82, payload.substr(0, 4)); break;
      case 2: out += fuzz::EncodeFrame(0x81, payload); break;
      case 3: out += fuzz::EncodeFrame(0x89, payload.substr(0, 125)); break;
      case 4: out += payload; break;
      case 5: out += fuzz::EncodeFrame(0x88, payload.substr(0, 125)); break;
      case 6:
        out += fuzz::EncodeFrame(0x02, payload.substr(0, payload.size() / 2));
        out += fuzz::EncodeFrame(0x80, payload.substr(payload.size() / 2));
        break;
      case 7: conns.emplace_back(); break;
    }
  }
  return conns;
}

// DrainLocal reads the local end until the tunnel closes it (or stop is set).
void DrainLocal(int fd, const StopSignal& stop) {
  char buf[65536];
  while (!stop.Stopped()) {
    if (!WaitReadable(fd, 100, stop)) continue;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Relay* relay = new Relay();  // lives for the whole run
  static FastClock fast_clock;  // ticks and back-off pauses a thousand times sooner
  fuzz::FuzzInput in(data, size);
  const uint8_t flags = in.Byte();
  static const size_t kLocalBytes[] = {0, 10, 1000, 20000};
  const size_t local_bytes = kLocalBytes[flags & 3];
  const std::vector<std::string> conns = Script(in);

  StopSignal stop;
  std::thread relay_task([&] { relay->Run(conns, stop); });

  websockets::TunnelOptions options;
  options.clock = &fast_clock;
  options.insecure = [] { return false; };
  options.root_cas_pem = relay->RootPEM();
  auto tunnel = websockets::Tunnel::NewTunnel(logutil::DiscardLogger(), options);
  if (flags & 8) tunnel->SetPingInterval(1s);
  Error dialled = tunnel->Dial(relay->URL(), {}, "fuzz-session");
  fuzz::Check(!dialled, "the first dial to the scripted relay failed");

  int fds[2];
  fuzz::Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  SendAll(fds[0], std::string(local_bytes, 'L'));
  if (flags & 4) ::shutdown(fds[0], SHUT_WR);
  std::thread local_task([&] { DrainLocal(fds[0], stop); });

  std::promise<Error> ended;
  std::future<Error> result = ended.get_future();
  std::thread start_task([&] { ended.set_value(tunnel->Start(websockets::NewSocketPipe(fds[1]))); });
  if (result.wait_for(8s) != std::future_status::ready) {
    tunnel->Cancel();
    fuzz::Check(result.wait_for(5s) == std::future_status::ready, "the tunnel did not end after Cancel");
  }
  start_task.join();
  fuzz::Check(tunnel->AckedSent() <= local_bytes, "the relay acknowledged bytes it was never sent");
  stop.Stop();
  relay_task.join();
  local_task.join();
  ::close(fds[0]);
  return 0;
}

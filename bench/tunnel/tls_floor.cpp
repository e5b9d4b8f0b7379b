// tls-floor: the least work a TLS client on the benchmark's path can do, as a
// yardstick for the tunnel. It forwards a loopback TCP connection to a TLS
// server (the baseline's stunnel4 server, so the rest of the path is the
// baseline's) with this client's TLS settings (the shared client context:
// the same protocol, cipher order, read-ahead and released buffers) and none
// of the tunnel's work: no WebSocket framing or masking, no
// acknowledgements, no unacknowledged buffer, no event loop. Local bytes are
// read up to 128 KiB at a time and handed to one SSL_write; TLS records are
// read as far as OpenSSL holds them and passed on with one send.
//
// Its client CPU against stunnel4's client is how low any client on this path
// gets with OpenSSL: the tunnel's own figure lies between the two.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

#include "bench/tunnel/tunnel_modes.h"
#include "internal/base/format.h"
#include "tools/devrelay/net.h"
#include "websocket/stream.h"

namespace ostra::tunnelbench {
namespace {

// Forward moves bytes both ways between the local socket and the TLS
// connection until the local side has ended and the server has closed;
// returns an error text or "".
std::string Forward(int local, int tls_fd, SSL* ssl) {
  devrelay::SetNonBlocking(local);
  devrelay::SetNonBlocking(tls_fd);
  std::vector<uint8_t> up(128 * 1024), down(256 * 1024);
  size_t up_len = 0, up_off = 0, down_len = 0, down_off = 0;
  bool local_eof = false, close_notify_sent = false, tls_eof = false, local_shut = false;
  for (;;) {
    bool progress = false;
    short local_events = 0, tls_events = 0;

    // Local to TLS.
    if (up_off == up_len && !local_eof) {
      const ssize_t n = ::read(local, up.data(), up.size());
      if (n > 0) {
        up_len = static_cast<size_t>(n);
        up_off = 0;
        progress = true;
      } else if (n == 0) {
        local_eof = progress = true;
      } else if (errno == EAGAIN) {
        local_events |= POLLIN;
      } else {
        return Sprintf("local read: %s", std::strerror(errno));
      }
    }
    if (up_off < up_len) {
      size_t wrote = 0;
      ERR_clear_error();
      if (SSL_write_ex(ssl, up.data() + up_off, up_len - up_off, &wrote) == 1) {
        up_off += wrote;
        progress = true;
      } else {
        const int e = SSL_get_error(ssl, 0);
        if (e == SSL_ERROR_WANT_WRITE) tls_events |= POLLOUT;
        else if (e == SSL_ERROR_WANT_READ) tls_events |= POLLIN;
        else return "tls write: " + websocket::OpenSSLErrorText();
      }
    }
    if (local_eof && up_off == up_len && !close_notify_sent) {
      ERR_clear_error();
      const int r = SSL_shutdown(ssl);
      if (r >= 0) {
        close_notify_sent = progress = true;
      } else if (SSL_get_error(ssl, r) == SSL_ERROR_WANT_WRITE) {
        tls_events |= POLLOUT;
      } else {
        return "tls shutdown: " + websocket::OpenSSLErrorText();
      }
    }

    // TLS to local.
    if (down_off == down_len && !tls_eof) {
      down_len = down_off = 0;
      while (down_len < down.size()) {
        size_t got = 0;
        ERR_clear_error();
        const int r = SSL_read_ex(ssl, down.data() + down_len, down.size() - down_len, &got);
        if (r == 1) {
          down_len += got;
          continue;
        }
        const int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_WANT_READ) {
          tls_events |= POLLIN;
        } else if (e == SSL_ERROR_WANT_WRITE) {
          tls_events |= POLLOUT;
        } else if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == 0)) {
          tls_eof = true;
        } else {
          return "tls read: " + websocket::OpenSSLErrorText();
        }
        break;
      }
      if (down_len > 0 || tls_eof) progress = true;
    }
    while (down_off < down_len) {
      const ssize_t n = ::send(local, down.data() + down_off, down_len - down_off, MSG_NOSIGNAL);
      if (n > 0) {
        down_off += static_cast<size_t>(n);
        progress = true;
      } else if (errno == EAGAIN) {
        local_events |= POLLOUT;
        break;
      } else {
        return Sprintf("local write: %s", std::strerror(errno));
      }
    }
    if (tls_eof && down_off == down_len && !local_shut) {
      ::shutdown(local, SHUT_WR);
      local_shut = progress = true;
    }

    if (local_shut && close_notify_sent) return "";
    if (progress) continue;
    pollfd fds[2] = {{local, local_events, 0}, {tls_fd, tls_events, 0}};
    if (::poll(fds, 2, 30000) == 0) return "no progress for 30 s";
  }
}

}  // namespace

int RunTLSFloor(const Args& a) {
  const uint64_t bytes = std::stoull(a.Get("--mib", "256")) * kMiB;
  const std::string dir = a.Get("--dir", "up");
  const std::string addr = a.Get("--addr");
  websocket::TLSConfig config;
  config.root_cas_pem = ReadFileText(a.Get("--ca"));
  if (config.root_cas_pem.empty()) {  // never fall back to the system's roots
    std::cerr << "tunnel_bench tls-floor: --ca \"" << a.Get("--ca") << "\" is missing or empty\n";
    return 2;
  }
  auto tcp = devrelay::DialLoopback(addr, std::chrono::seconds(5));
  if (!tcp) {
    std::cerr << "tunnel_bench tls-floor: " << tcp.error().Text() << "\n";
    return 1;
  }
  Result<SSL*> ssl = websocket::NewClientSSL(config, addr.substr(0, addr.rfind(':')), *tcp);
  if (!ssl.ok()) {
    std::cerr << "tunnel_bench tls-floor: " << ssl.error().Text() << "\n";
    return 1;
  }
  SetBlocking(*tcp);  // the handshake blocks; Forward switches to non-blocking
  ERR_clear_error();
  if (SSL_connect(ssl.value()) != 1) {
    std::cerr << "tunnel_bench tls-floor: handshake: " << websocket::OpenSSLErrorText() << "\n";
    return 1;
  }
  int sv[2];
  if (Error err = LoopbackTCPPair(sv)) {
    std::cerr << "tunnel_bench tls-floor: " << err.Text() << "\n";
    return 1;
  }
  std::string forward_failure;
  std::thread forwarder([&] {
    forward_failure = Forward(sv[0], *tcp, ssl.value());
    if (!forward_failure.empty()) ::shutdown(sv[0], SHUT_RDWR);  // the driver's transfer ends too
  });
  const double cpu0 = ProcessCPU(), driver0 = ThreadCPU();
  const auto t0 = std::chrono::steady_clock::now();
  std::string failure = Transfer(sv[1], dir, bytes);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  forwarder.join();
  const double cpu = (ProcessCPU() - cpu0) - (ThreadCPU() - driver0);
  SSL_free(ssl.value());
  ::close(*tcp);
  ::close(sv[0]);
  ::close(sv[1]);
  if (!forward_failure.empty() || !failure.empty()) {
    std::cerr << "tunnel_bench tls-floor: " << (forward_failure.empty() ? failure : forward_failure) << "\n";
    return 1;
  }
  std::printf("mode=tls-floor dir=%s bytes=%llu seconds=%.3f mib_per_s=%.1f cpu_s=%.3f\n", dir.c_str(),
              static_cast<unsigned long long>(bytes), seconds, static_cast<double>(bytes) / kMiB / seconds, cpu);
  return 0;
}

}  // namespace ostra::tunnelbench

// Shared fuzz helpers, and the sanitizer defaults of every fuzz binary: an
// undefined-behaviour report stops the run, so libFuzzer keeps the input.
#include "fuzz/fuzz_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

namespace ostra::fuzz {

// Past the end the position stays put and every call returns 0, so callers never need to check
// Empty first.
uint8_t FuzzInput::Byte() { return pos_ < data_.size() ? static_cast<uint8_t>(data_[pos_++]) : 0; }

uint16_t FuzzInput::Uint16() {
  uint16_t hi = Byte();
  // hi is read first so the byte order is fixed: 0x12 then 0x34 gives 0x1234; with one byte left
  // the low byte is 0.
  return static_cast<uint16_t>((hi << 8) | Byte());
}

std::string FuzzInput::Take(size_t n) {
  if (pos_ >= data_.size()) return "";
  // substr clamps n to what remains, so Take(10) with 3 bytes left returns 3 and leaves the input
  // empty.
  std::string out(data_.substr(pos_, n));
  pos_ += out.size();
  return out;
}

std::string FuzzInput::Rest() { return Take(data_.size()); }

// "a\0\0b" split at NUL gives "a", "", "b"; a trailing separator adds an empty last piece.
std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == sep) {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  return out;
}

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

std::string Exchange(uint16_t port, const std::string& request) {
  // The socket is non-blocking, so connect may return EINPROGRESS and every wait goes through
  // poll.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  fuzz::Check(rc == 0 || errno == EINPROGRESS, "connect to the server");
  std::string answer;
  size_t sent = 0;
  bool write_closed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    fuzz::Check(std::chrono::steady_clock::now() < deadline, "the server neither answered nor closed in 5 s");
    // The sending side is shut once the whole request is out (at once for an empty request), which
    // tells the server the request is complete.
    if (!write_closed && sent == request.size()) {
      ::shutdown(fd, SHUT_WR);
      write_closed = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (write_closed ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    if (p.revents & POLLOUT) {
      ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      // Treating the request as fully sent stops polling for writing and moves on to shutdown and
      // reading.
      if (n < 0 && errno != EAGAIN) sent = request.size();  // the server closed early
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // End of stream or a hard error ends the loop; whatever arrived so far is returned.
      if (n == 0 || (n < 0 && errno != EAGAIN)) break;
      if (n > 0) answer.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

}  // namespace ostra::fuzz

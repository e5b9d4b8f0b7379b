// hostile_peer: the local programs of the two-user test, run under another
// uid through setpriv.
//
//   hostile_peer flood [--unix PATH IDLE HALF]... [--tcp PORT COUNT] --hold SECONDS
//     opens IDLE connections to the Unix socket PATH that send nothing and
//     HALF that send the start of a frame and never its end, then COUNT TCP
//     connections to 127.0.0.1:PORT that send the start of an HTTP request
//     and never its end. It prints one line per target with how many
//     connections it holds, then "ready", and keeps them all open until
//     SECONDS have passed or it is killed.
//
//   hostile_peer echo HOST PORT BYTES TIMEOUT_MS
//     connects to HOST:PORT, sends BYTES pseudo-random bytes, half-closes and
//     checks that exactly the same bytes come back. Status 0 when they do;
//     otherwise 1 with the reason on standard error.
//
// Every step has a time limit, so a service that stops accepting makes this
// program report fewer connections, never hang.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

void sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t w = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

// connectUnix opens one connection to path, retrying while the listener's
// backlog is full, until deadline. -1 when it could not.
int connectUnix(const std::string& path, Clock::time_point deadline, std::string* why) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      *why = std::string("socket: ") + std::strerror(errno);
      return -1;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    int err = errno;
    ::close(fd);
    if (err != EAGAIN || msLeft(deadline) == 0) {
      *why = std::string("connect: ") + std::strerror(err);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void raiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

int flood(int argc, char** argv) {
  raiseDescriptorLimit();
  std::vector<int> held;
  int hold_seconds = 0;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--unix" && i + 3 < argc) {
      const std::string path = argv[i + 1];
      const int idle = std::atoi(argv[i + 2]), half = std::atoi(argv[i + 3]);
      i += 3;
      const auto deadline = Clock::now() + std::chrono::seconds(20);
      int made = 0;
      std::string why;
      for (int n = 0; n < idle + half; ++n) {
        int fd = connectUnix(path, deadline, &why);
        if (fd < 0) break;
        // A frame is one JSON object ended by a line feed: this one never ends.
        if (n >= idle) sendAll(fd, "{\"message\":{\"method\":\"TCPProxy.");
        held.push_back(fd);
        ++made;
      }
      std::printf("unix %s connected=%d%s%s\n", path.c_str(), made, why.empty() ? "" : " stopped: ", why.c_str());
    } else if (a == "--tcp" && i + 2 < argc) {
      const int port = std::atoi(argv[i + 1]), count = std::atoi(argv[i + 2]);
      i += 2;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
      std::vector<pollfd> pending;
      std::string why;
      for (int n = 0; n < count; ++n) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
          why = std::string("socket: ") + std::strerror(errno);
          break;
        }
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
          why = std::string("connect: ") + std::strerror(errno);
          ::close(fd);
          break;
        }
        pending.push_back({fd, POLLOUT, 0});
      }
      // Each connection that completes gets the start of a request, with no
      // blank line to end its headers.
      const std::string partial =
          "GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Never-Ends: ";
      int made = 0;
      const auto deadline = Clock::now() + std::chrono::seconds(20);
      while (!pending.empty() && msLeft(deadline) > 0) {
        if (::poll(pending.data(), pending.size(), std::min(msLeft(deadline), 500)) <= 0) continue;
        std::vector<pollfd> still;
        for (const pollfd& p : pending) {
          if (p.revents == 0) {
            still.push_back(p);
            continue;
          }
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
          if (err == 0) {
            sendAll(p.fd, partial);
            ++made;
          } else {
            why = std::string("connect: ") + std::strerror(err);
          }
          held.push_back(p.fd);
        }
        pending.swap(still);
      }
      for (const pollfd& p : pending) held.push_back(p.fd);
      std::printf("tcp %d connected=%d of %d%s%s\n", port, made, count, why.empty() ? "" : " last error: ",
                  why.c_str());
    } else if (a == "--hold" && i + 1 < argc) {
      hold_seconds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "flood: unknown or incomplete argument %s\n", a.c_str());
      return 2;
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(hold_seconds));
  for (int fd : held) ::close(fd);
  return 0;
}

int echo(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: hostile_peer echo HOST PORT BYTES TIMEOUT_MS\n");
    return 2;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::atoi(argv[5]));
  std::string sent(static_cast<size_t>(std::atol(argv[4])), '\0');
  std::mt19937 g(static_cast<unsigned>(::getpid()));
  for (auto& c : sent) c = static_cast<char>(g());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[3])));
  if (::inet_pton(AF_INET, argv[2], &to.sin_addr) != 1) {
    std::fprintf(stderr, "bad address %s\n", argv[2]);
    return 2;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
    std::fprintf(stderr, "connect %s:%s: %s\n", argv[2], argv[3], std::strerror(errno));
    return 1;
  }
  pollfd p{fd, POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof err;
  if (::poll(&p, 1, msLeft(deadline)) <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    std::fprintf(stderr, "connect %s:%s: %s\n", argv[2], argv[3], err ? std::strerror(err) : "timed out");
    return 1;
  }
  // One thread: write while there is room, read whatever comes back.
  std::string got;
  size_t off = 0;
  bool write_closed = false;
  char buf[65536];
  while (msLeft(deadline) > 0) {
    p = {fd, static_cast<short>(POLLIN | (write_closed ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, msLeft(deadline)) <= 0) continue;
    if (!write_closed && (p.revents & POLLOUT)) {
      ssize_t w = ::send(fd, sent.data() + off, sent.size() - off, MSG_NOSIGNAL);
      if (w > 0) off += static_cast<size_t>(w);
      if (w < 0 && errno != EAGAIN) {
        std::fprintf(stderr, "send: %s after %zu bytes\n", std::strerror(errno), off);
        return 1;
      }
      if (off == sent.size()) {
        ::shutdown(fd, SHUT_WR);
        write_closed = true;
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (got != sent) {
    std::fprintf(stderr, "echo through %s:%s: sent %zu bytes, got %zu back%s%s\n", argv[2], argv[3], sent.size(),
                 got.size(), got.size() == sent.size() ? " (different)" : "",
                 msLeft(deadline) == 0 ? ", timed out" : "");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "flood") return flood(argc, argv);
  if (mode == "echo") return echo(argc, argv);
  std::fprintf(stderr, "usage: hostile_peer flood|echo ...\n");
  return 2;
}

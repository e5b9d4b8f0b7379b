// A test helper run as another local user (under setpriv): it talks to a
// configuration server the way a hostile or ordinary user's process would.
//
//   page_client hold PORT COUNT   open COUNT connections, send half a request
//                                 on each, print "ready OPENED\n", then keep
//                                 them until killed (at most 120 s)
//   page_client partial PORT      send the first bytes of a request head and
//                                 print what comes back within 10 s
//                                 ("status BODY" or "no answer")
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int hold(int port, int count) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  const std::string half = "POST /register HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{";
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = connectTo(port);
    if (fd < 0) {
      std::fprintf(stderr, "connect %d: %s\n", i, std::strerror(errno));
      return 1;
    }
    (void)!::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  std::printf("ready %zu\n", fds.size());
  std::fflush(stdout);
  ::sleep(120);
  return 0;
}

int partial(int port) {
  int fd = connectTo(port);
  if (fd < 0) {
    std::printf("no connection\n");
    return 1;
  }
  const std::string part = "POST /register HTTP/1.1\r\nHost: 127";
  (void)!::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
  std::string all;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 10000) > 0) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  size_t end = all.find("\r\n\r\n");
  if (all.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) {
    std::printf("no answer\n");
    return 0;
  }
  std::printf("%s %s", all.substr(9, 3).c_str(), all.substr(end + 4).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "hold") == 0) return hold(std::atoi(argv[2]), std::atoi(argv[3]));
  if (argc == 3 && std::strcmp(argv[1], "partial") == 0) return partial(std::atoi(argv[2]));
  std::fprintf(stderr, "usage: page_client hold PORT COUNT | partial PORT\n");
  return 2;
}

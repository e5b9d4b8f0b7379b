// Standard input and output as a tunnel's local side (SSH mode), through the
// development relay to an echo target, in a process of their own: regular
// files, /dev/null and pipes in every mix carry every byte both ways (checked
// by SHA-256), end of input ends the upload and then the tunnel, and a file
// or /dev/null on one side leaves both sides on the event loop: the process
// runs no more threads than with pipes on both sides.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "internal/logutil/logger.h"
#include "internal/websockets/tunnel_test_util.h"
#include "tools/devrelay/relay.h"
#include "tools/devrelay/targets.h"

extern char** environ;

namespace ostra::websockets {
namespace {

using devrelay::testing::Sha256;

std::string HashOf(const std::string& data) {
  Sha256 h;
  h.Update(data.data(), data.size());
  return h.Hex();
}

// ThreadsOf counts the threads of a process.
int ThreadsOf(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// EchoTarget accepts one connection and sends back every byte it gets,
// hashing them; at end of input it ends its side. `probe` runs once, on the
// target's thread, when `probe_at` bytes have arrived: the sender is then in
// the middle of its stream and waits for the target.
class EchoTarget {
 public:
  EchoTarget(size_t probe_at, std::function<void()> probe) : probe_at_(probe_at), probe_(std::move(probe)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "echo target: cannot listen";
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~EchoTarget() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Wait lets the target finish; then Received* hold what it got.
  void Wait() {
    if (thread_.joinable()) thread_.join();
  }
  std::string received_hash;
  size_t received = 0;
  bool ended = false;  // the target saw the end of input and ended its side

 private:
  void Serve() {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) {
      ADD_FAILURE() << "echo target: no connection within 30 s";
      return;
    }
    int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      ADD_FAILURE() << "echo target: accept failed";
      return;
    }
    timeval tv{30, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    Sha256 h;
    char buf[65536];
    bool probed = false;
    for (;;) {
      ssize_t r = ::read(c, buf, sizeof buf);
      if (r == 0) {
        ended = ::shutdown(c, SHUT_WR) == 0;
        break;
      }
      if (r < 0) {
        ADD_FAILURE() << "echo target: read failed after " << received << " bytes";
        break;
      }
      h.Update(buf, static_cast<size_t>(r));
      received += static_cast<size_t>(r);
      for (ssize_t done = 0; done < r;) {
        ssize_t w = ::send(c, buf + done, static_cast<size_t>(r - done), MSG_NOSIGNAL);
        if (w <= 0) {
          ADD_FAILURE() << "echo target: send failed";
          ::close(c);
          return;
        }
        done += w;
      }
      if (!probed && received >= probe_at_) {
        probed = true;
        if (probe_) probe_();
      }
    }
    // Hold the connection until the relay has ended its side too.
    while (::read(c, buf, sizeof buf) > 0) {
    }
    ::close(c);
    received_hash = h.Hex();
  }

  size_t probe_at_;
  std::function<void()> probe_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

enum class Side { kFile, kPipe, kNull };

const char* Name(Side s) { return s == Side::kFile ? "file" : s == Side::kPipe ? "pipe" : "/dev/null"; }

// Outcome is what one run of the peer gave.
struct Outcome {
  int status = -1;               // exit status; -1 when it did not end in time
  std::string out_hash;          // hash of its standard output (file or pipe)
  size_t out_size = 0;
  std::string target_hash;       // hash of what the target received
  size_t target_received = 0;
  bool target_ended = false;
  int threads_mid_stream = -1;  // the peer's threads while the stream was moving
};

class StdioTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/stdio_tunnel_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Run starts the peer with `in` and `out` as its standard input and output,
  // feeding it `data` and collecting what it writes.
  Outcome Run(Side in, Side out, const std::string& data) {
    Outcome o;
    pid_t pid = -1;
    std::atomic<pid_t> child{-1};
    EchoTarget target(data.size() / 4 > 0 ? data.size() / 4 : SIZE_MAX, [&] {
      o.threads_mid_stream = ThreadsOf(child.load());
    });
    devrelay::Options options;
    options.fixed_target = target.Address();
    options.quiet = true;
    auto relay = devrelay::Relay::Start(options, logutil::DiscardLogger());
    if (!relay.ok()) {
      ADD_FAILURE() << relay.error().Text();
      return o;
    }
    const std::string ca = dir_ + "/ca.pem", in_path = dir_ + "/in", out_path = dir_ + "/out";
    std::ofstream(ca) << (*relay)->CACertPEM();

    int in_fd = -1, out_fd = -1, feed_fd = -1, drain_fd = -1;
    int p[2];
    switch (in) {
      case Side::kFile:
        std::ofstream(in_path, std::ios::binary) << data;
        in_fd = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
        break;
      case Side::kPipe:
        if (::pipe2(p, O_CLOEXEC) == 0) in_fd = p[0], feed_fd = p[1];
        break;
      case Side::kNull:
        in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        break;
    }
    switch (out) {
      case Side::kFile:
        out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        break;
      case Side::kPipe:
        if (::pipe2(p, O_CLOEXEC) == 0) drain_fd = p[0], out_fd = p[1];
        break;
      case Side::kNull:
        out_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        break;
    }
    if (in_fd < 0 || out_fd < 0) {
      ADD_FAILURE() << "cannot open the peer's standard input or output";
      return o;
    }
    const std::string url = "wss://" + (*relay)->Address() + "/connect";
    std::string bin = STDIO_TUNNEL_PEER;
    char* argv[] = {bin.data(), const_cast<char*>(url.c_str()), const_cast<char*>(ca.c_str()), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out_fd, STDOUT_FILENO);
    const int spawned = ::posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in_fd);
    ::close(out_fd);
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << bin;
      if (feed_fd >= 0) ::close(feed_fd);
      if (drain_fd >= 0) ::close(drain_fd);
      return o;
    }
    child.store(pid);

    std::thread feeder, drainer;
    if (feed_fd >= 0) {
      feeder = std::thread([&] {
        for (size_t done = 0; done < data.size();) {
          ssize_t w = ::write(feed_fd, data.data() + done, data.size() - done);
          if (w <= 0) break;
          done += static_cast<size_t>(w);
        }
        ::close(feed_fd);  // end of input
      });
    }
    std::string drained;
    if (drain_fd >= 0) {
      drainer = std::thread([&] {
        char buf[65536];
        for (;;) {
          ssize_t r = ::read(drain_fd, buf, sizeof buf);
          if (r <= 0) break;
          drained.append(buf, static_cast<size_t>(r));
        }
        ::close(drain_fd);
      });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int ws = 0;
    while (::waitpid(pid, &ws, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the peer did not end within 60 s";
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &ws, 0);
        ws = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (feeder.joinable()) feeder.join();
    if (drainer.joinable()) drainer.join();
    target.Wait();
    if (ws != -1 && WIFEXITED(ws)) o.status = WEXITSTATUS(ws);
    if (out == Side::kPipe) {
      o.out_hash = HashOf(drained);
      o.out_size = drained.size();
    } else if (out == Side::kFile) {
      std::ifstream f(out_path, std::ios::binary);
      std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      o.out_hash = HashOf(got);
      o.out_size = got.size();
    }
    o.target_hash = target.received_hash;
    o.target_received = target.received;
    o.target_ended = target.ended;
    return o;
  }

  std::string dir_;
};

// Every mix of a file, a pipe and /dev/null carries the whole stream both
// ways and ends cleanly once the input has ended; with a stream under way,
// the process has no more threads than with pipes on both sides (a side
// served by threads of its own would add two).
TEST_F(StdioTunnelTest, FilesPipesAndDevNullInEveryMixCarryEveryByte) {
  const std::string data = testing::Pattern(8 << 20, 7);
  const std::string want = HashOf(data);
  const Outcome pipes = Run(Side::kPipe, Side::kPipe, data);
  ASSERT_EQ(pipes.status, 0);
  ASSERT_EQ(pipes.out_hash, want);
  ASSERT_GT(pipes.threads_mid_stream, 0);

  struct Case {
    Side in, out;
  };
  for (Case c : {Case{Side::kFile, Side::kNull}, Case{Side::kFile, Side::kFile}, Case{Side::kFile, Side::kPipe},
                 Case{Side::kPipe, Side::kFile}, Case{Side::kPipe, Side::kNull}}) {
    SCOPED_TRACE(std::string("in ") + Name(c.in) + ", out " + Name(c.out));
    const Outcome o = Run(c.in, c.out, data);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.target_received, data.size());
    EXPECT_EQ(o.target_hash, want);
    EXPECT_TRUE(o.target_ended);
    if (c.out != Side::kNull) {
      EXPECT_EQ(o.out_size, data.size());
      EXPECT_EQ(o.out_hash, want);
    }
    EXPECT_EQ(o.threads_mid_stream, pipes.threads_mid_stream);
  }
}

// Input that ends at once (/dev/null, an empty file) ends the upload and,
// once the target has ended too, the tunnel, with nothing written out.
TEST_F(StdioTunnelTest, InputThatEndsAtOnceEndsTheTunnel) {
  for (Side in : {Side::kNull, Side::kFile}) {
    for (Side out : {Side::kPipe, Side::kFile}) {
      SCOPED_TRACE(std::string("in ") + Name(in) + ", out " + Name(out));
      const Outcome o = Run(in, out, "");
      EXPECT_EQ(o.status, 0);
      EXPECT_TRUE(o.target_ended);
      EXPECT_EQ(o.target_received, 0u);
      EXPECT_EQ(o.out_size, 0u);
    }
  }
}

}  // namespace
}  // namespace ostra::websockets

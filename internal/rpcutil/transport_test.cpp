// The Unix-socket transport seen from the wire: exact bytes both ways, hostile
// input ending only its own connection, the peer's SessionID replaced, one
// listener per endpoint, stale sockets, and dial failures.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <optional>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "internal/logutil/logger.h"
#include "internal/rpcutil/framing.h"
#include "internal/rpcutil/peer_limits.h"
#include "internal/rpcutil/rpc.h"
#include "tests/support/process.h"

namespace ostra::rpcutil {
namespace {

using ostra::testing::BackgroundProcess;
using ostra::testing::TempDir;

// RawSocket is the test's own end of a Unix socket, written and read byte by byte.
struct RawSocket {
  int fd = -1;
  explicit RawSocket(int f) : fd(f) {}
  ~RawSocket() {
    if (fd >= 0) ::close(fd);
  }
  static RawSocket Connect(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect " << path;
    return RawSocket(fd);
  }
  void Write(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;  // the other end may already have hung up
      off += static_cast<size_t>(n);
    }
  }
  // ReadLines reads until `count` line feeds arrived, end of stream or timeout.
  std::string ReadLines(int count, int timeout_ms = 5000) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::count(got.begin(), got.end(), '\n') < count) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, left) <= 0) break;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // WaitForEnd reports whether the other end closed within the time (bytes it sends are skipped).
  bool WaitForEnd(int timeout_ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return true;
    }
  }
};

// Server is a listener with an accept task that keeps every connection.
struct Server {
  RPCListenerPtr listener;
  std::thread acceptor;
  std::mutex mu;  // guards conns
  std::vector<RPCConnectionPtr> conns;
  Server(const EndpointNamePtr& ep, HandlerMap h) {
    auto l = DefaultRPCSystem().Listen(ep, std::move(h));
    if (!l.ok()) {
      ADD_FAILURE() << l.error().Text();
      return;
    }
    listener = *l;
    acceptor = std::thread([this] {
      for (;;) {
        auto c = listener->Accept();
        if (!c.ok()) return;
        std::lock_guard<std::mutex> lock(mu);
        conns.push_back(*c);
      }
    });
  }
  ~Server() {
    if (listener) listener->Close();
    if (acceptor.joinable()) acceptor.join();
    for (auto& c : conns) c->Close();
  }
};

HandlerMap echoHandlers() {
  HandlerMap h;
  h["Echo"] = [](const Message& m) -> Result<Message> {
    return Message{{"b", "<&>\xe2\x80\xa8"}, {"a", "x\n"}, {"sid", m.at(kSessionID)}, {"v", m.at("v")}};
  };
  return h;
}

TEST(Transport, ListenerRepliesInTheExactFramingAndReplacesTheSessionID) {
  TempDir dir;
  auto ep = std::make_shared<EndpointNameUnix>(dir.path() + "/tun.sock");
  Server server(ep, echoHandlers());
  struct stat st {};
  ASSERT_EQ(::stat(ep->Name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  RawSocket raw = RawSocket::Connect(ep->Name);
  // Two requests in one write; the second lies about its session.
  raw.Write(
      "{\"message\":{\"Method\":\"Echo\",\"RequestID\":\"r1\",\"v\":\"1\"}}\n"
      "{\"message\":{\"Method\":\"Echo\",\"RequestID\":\"r2\",\"SessionID\":\"uid:0\",\"v\":\"2\"}}");
  std::string uid = "uid:" + std::to_string(::geteuid());
  std::string got = raw.ReadLines(2);
  std::set<std::string> lines;
  for (size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1) lines.insert(got.substr(at, nl + 1 - at));
  std::set<std::string> want;
  for (std::string n : {"1", "2"}) {
    want.insert("{\"message\":{\"ReplyTo\":\"r" + n + "\",\"a\":\"x\\n\",\"b\":\"\\u003c\\u0026\\u003e\\u2028\",\"sid\":\"" +
                uid + "\",\"v\":\"" + n + "\"}}\n");
  }
  EXPECT_EQ(lines, want) << got;

  // A request for a method nobody serves is answered at once.
  raw.Write("{\"message\":{\"Method\":\"Gone\",\"RequestID\":\"r3\"}}\n");
  EXPECT_EQ(raw.ReadLines(1), "{\"message\":{\"ErrorString\":\"no handler for method \\\"Gone\\\"\",\"ReplyTo\":\"r3\"}}\n");
}

// listenUnix makes a bare listening socket at path for a hand-driven peer;
// -1 when it cannot.
int listenUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

TEST(Transport, DialledCallSendsTheExactFramingAndTakesTheMatchingReply) {
  TempDir dir;
  std::string path = dir.path() + "/adhoc.sock";
  int lfd = listenUnix(path);
  ASSERT_GE(lfd, 0) << path;
  auto conn = DefaultRPCSystem().Dial(std::make_shared<EndpointNameUnix>(path), {});
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  RawSocket raw(::accept(lfd, nullptr, nullptr));
  ::close(lfd);

  Result<Message> reply = NewError("not called");
  std::thread caller([&] { reply = (*conn)->Call("M", {{"k", "<v>"}, {"Method", "overwritten"}}); });
  std::string line = raw.ReadLines(1);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, std::regex(R"re(\{"message":\{"Method":"M","RequestID":"([A-Za-z0-9_-]{43})","k":"\\u003cv\\u003e"\}\}\n)re")))
      << line;
  std::string id = m[1];
  // A reply to nobody is dropped; the matching one (also carrying a Method) is taken as the reply.
  raw.Write("{\"message\":{\"ReplyTo\":\"other\",\"x\":\"no\"}}\n{\"message\":{\"Method\":\"X\",\"ReplyTo\":\"" + id +
            "\",\"x\":\"yes\"}}\n");
  caller.join();
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
  EXPECT_EQ(reply->at("x"), "yes");
  EXPECT_EQ(reply->at(kReplyTo), id);
  (*conn)->Close();
}

// requestIDIn returns the RequestID of the first frame in line ("" if none).
std::string requestIDIn(const std::string& line) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(R"re("RequestID":"([A-Za-z0-9_-]+)")re"))) return "";
  return m[1];
}

TEST(Transport, LoneCallerGetsItsReplyOrItsEndWhateverThePeerDoesMeanwhile) {
  // A caller alone on its connection reads the socket itself while it
  // waits: requests the peer sends meanwhile are still served, replies in
  // pieces or late still arrive, a stalled frame or a hang-up still ends the
  // call; afterwards the connection still serves the peer's requests.
  SetFrameStallTimeout(std::chrono::milliseconds(300));
  auto reply = [](const std::string& id) { return "{\"message\":{\"ReplyTo\":\"" + id + "\",\"x\":\"yes\"}}\n"; };
  struct Case {
    const char* name;
    std::function<void(RawSocket&, const std::string& id)> peer;
    bool answered;
  } cases[] = {
      {"peer calls us first",
       [&](RawSocket& raw, const std::string& id) {
         raw.Write("{\"message\":{\"Method\":\"Echo\",\"RequestID\":\"p1\",\"v\":\"in\"}}\n");
         std::string got = raw.ReadLines(1);
         if (got.find("\"ReplyTo\":\"p1\"") == std::string::npos) ADD_FAILURE() << "no reply to p1: " << got;
         raw.Write(reply(id));
       },
       true},
      {"late reply",
       [&](RawSocket& raw, const std::string& id) {
         std::this_thread::sleep_for(std::chrono::milliseconds(60));
         raw.Write(reply(id));
       },
       true},
      {"reply in pieces",
       [&](RawSocket& raw, const std::string& id) {
         std::string r = reply(id);
         raw.Write(r.substr(0, 20));
         std::this_thread::sleep_for(std::chrono::milliseconds(30));
         raw.Write(r.substr(20));
       },
       true},
      {"trickled half frame",
       [&](RawSocket& raw, const std::string& id) {
         raw.Write("{\"message\":{\"ReplyTo\":\"" + id + "\",\"x\":\"");
         // A byte every 5 ms, for 4 s at most: never a pause long enough
         // for the waiting caller to give up reading.
         for (int i = 0; i < 800; ++i) {
           raw.Write("y");
           pollfd p{raw.fd, POLLIN, 0};
           if (::poll(&p, 1, 5) > 0) return;  // the caller's end hung up
         }
       },
       false},
      {"peer hangs up", [&](RawSocket& raw, const std::string&) { ::shutdown(raw.fd, SHUT_RDWR); }, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.path() + "/adhoc.sock";
    int lfd = listenUnix(path);
    ASSERT_GE(lfd, 0) << path;
    auto conn = DefaultRPCSystem().Dial(std::make_shared<EndpointNameUnix>(path), echoHandlers());
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    RawSocket raw(::accept(lfd, nullptr, nullptr));
    ::close(lfd);

    Result<Message> got = NewError("not called");
    auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration took{};
    std::thread caller([&] {
      got = (*conn)->Call("M", {});
      took = std::chrono::steady_clock::now() - start;
    });
    std::string id = requestIDIn(raw.ReadLines(1));
    EXPECT_NE(id, "") << c.name;
    c.peer(raw, id);
    caller.join();
    EXPECT_LT(took, std::chrono::seconds(3)) << c.name;
    if (c.answered) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
      EXPECT_EQ(got->at("x"), "yes") << c.name;
      // Nobody waits for a reply now: the connection still reads requests.
      raw.Write("{\"message\":{\"Method\":\"Echo\",\"RequestID\":\"p2\",\"v\":\"after\"}}\n");
      std::string after = raw.ReadLines(1, 2000);
      EXPECT_NE(after.find("\"ReplyTo\":\"p2\""), std::string::npos) << c.name << ": " << after;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Text(), ErrConnectionTerminated.Text()) << c.name;
    }
    (*conn)->Close();
    (*conn)->Wait();
  }
  SetFrameStallTimeout(std::chrono::seconds(10));
}

TEST(Transport, HostileInputEndsOnlyItsOwnConnection) {
  TempDir dir;
  auto ep = std::make_shared<EndpointNameUnix>(dir.path() + "/tun.sock");
  SetFrameStallTimeout(std::chrono::milliseconds(300));
  Server server(ep, echoHandlers());
  RawSocket bystander = RawSocket::Connect(ep->Name);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"bad JSON", "this is not json\n"},
      {"no message member", "{\"hello\":\"x\"}\n"},
      {"null message", "{\"message\":null}\n"},
      {"number value", "{\"message\":{\"Method\":\"Echo\",\"RequestID\":7}}\n"},
      {"object value", "{\"message\":{\"Method\":{\"a\":\"b\"}}}\n"},
      {"array frame", "[\"message\"]\n"},
      {"deep nesting", "{\"x\":" + std::string(5000, '[')},
      {"huge line", "{\"message\":{\"a\":\"" + std::string(3 << 20, 'z')},
      {"stalled half frame", "{\"message\":{\"Method\":\"Ec"},
  };
  for (const auto& c : cases) {
    RawSocket raw = RawSocket::Connect(ep->Name);
    raw.Write(c.bytes);
    EXPECT_TRUE(raw.WaitForEnd()) << c.name << ": connection not ended";
  }
  // The listener and the other connection go on.
  bystander.Write("{\"message\":{\"Method\":\"Echo\",\"RequestID\":\"b\",\"v\":\"ok\"}}\n");
  EXPECT_NE(bystander.ReadLines(1).find("\"ReplyTo\":\"b\""), std::string::npos);
  auto conn = DefaultRPCSystem().Dial(ep, {});
  ASSERT_TRUE(conn.ok());
  auto r = (*conn)->Call("Echo", {{"v", "after"}});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->at("v"), "after");
  (*conn)->Close();
  SetFrameStallTimeout(std::chrono::seconds(10));
}

TEST(Transport, OneListenerPerEndpointAndStaleSocketsAreReplaced) {
  TempDir dir;
  auto ep = std::make_shared<EndpointNameUnix>(dir.path() + "/tun.sock");
  std::string want = "err with server listening to named pipe " + ep->Name + ": bind " + ep->Name +
                     ": address already in use";
  {
    auto first = DefaultRPCSystem().Listen(ep, {});
    ASSERT_TRUE(first.ok());
    auto again = DefaultRPCSystem().Listen(ep, {});
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().Text(), want);
    // Another process is refused the same way.
    BackgroundProcess other({RPC_PEER_PATH, "listen", ep->Name});
    EXPECT_NE(other.WaitForOutput("listen error: " + want + "\n"), "");
    (*first)->Close();
  }
  // A socket file left behind by a listener that died.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", ep->Name.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  auto refused = DefaultRPCSystem().Dial(ep, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "dial: connection refused for endpoint " + ep->Name);

  Server server(ep, echoHandlers());
  auto conn = DefaultRPCSystem().Dial(ep, {});
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  EXPECT_TRUE((*conn)->Call("Echo", {{"v", "1"}}).ok());
  (*conn)->Close();
}

TEST(Transport, DialWithoutListenerGivesUpWithinTwoSeconds) {
  TempDir dir;
  std::string path = dir.path() + "/adhoc.sock";
  auto start = std::chrono::steady_clock::now();
  auto conn = DefaultRPCSystem().Dial(std::make_shared<EndpointNameUnix>(path), {});
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Text(), "dial: connection refused for endpoint " + path);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));

  // The process-wide endpoints follow the runtime directory.
  ::setenv("OSTRALINK_RUNTIME_DIR", dir.path().c_str(), 1);
  EXPECT_EQ(DefaultRPCSystem().AdhocEndpoint()->DisplayName(), dir.path() + "/adhoc.sock");
  EXPECT_EQ(DefaultRPCSystem().TUNEndpoint()->DisplayName(), dir.path() + "/tun.sock");
  ::unsetenv("OSTRALINK_RUNTIME_DIR");
}

TEST(Transport, ListenRefusesARuntimeDirectoryOthersCanWrite) {
  TempDir dir;
  std::string run = dir.path() + "/run";
  ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(run.c_str(), 0777), 0);
  auto ep = std::make_shared<EndpointNameUnix>(run + "/tun.sock");
  auto l = DefaultRPCSystem().Listen(ep, {});
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().Text(), "err with server listening to named pipe " + ep->Name + ": runtime directory " + run +
                                  " is writable by other users");
  // A missing runtime directory is made (0755).
  auto fresh = std::make_shared<EndpointNameUnix>(dir.path() + "/new/tun.sock");
  auto ok = DefaultRPCSystem().Listen(fresh, {});
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  (*ok)->Close();
}

TEST(Transport, ClientRefusesAListenerOfAnotherUser) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to run a listener as another user";
  }
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  std::string run = dir.path() + "/run";
  ASSERT_EQ(::mkdir(run.c_str(), 0755), 0);
  ASSERT_EQ(::chown(run.c_str(), 65534, 65534), 0);
  std::string sock = run + "/tun.sock";
  BackgroundProcess other({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", RPC_PEER_PATH, "listen", sock});
  ASSERT_NE(other.WaitForOutput("listening\n"), "") << other.Err();
  auto conn = DefaultRPCSystem().Dial(std::make_shared<EndpointNameUnix>(sock), {});
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Text(),
            "dial(): error verifying server signature server lacks proper signing: server runs as uid 65534, neither root "
            "nor this user");
}

}  // namespace
}  // namespace ostra::rpcutil

namespace ostra::rpcutil {
namespace {

// countEntries counts the entries of a /proc directory (threads, descriptors).
int countEntries(const std::string& dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

// lineCollector keeps the lines of the process's default logger.
class lineCollector final : public logutil::Writer {
 public:
  Error Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(bytes);
    return Error();
  }
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(Transport, StallLimitCountsFromTheFirstByteOfAFrame) {
  SetFrameStallTimeout(std::chrono::milliseconds(300));
  // One byte every 100 ms, each read well within the limit: the frame as a
  // whole must still end within it, both when the RPC layer serves the
  // connection and through a transport connection's own Receive.
  struct Case {
    const char* name;
    bool rpc;
  } cases[] = {{"rpc connection", true}, {"transport Receive", false}};
  for (const auto& c : cases) {
    TempDir dir;
    auto ep = std::make_shared<EndpointNameUnix>(dir.path() + "/tun.sock");
    std::optional<Server> server;
    MSGListenerPtr msg_listener;
    std::thread receiver;
    std::atomic<bool> received_error{false};
    if (c.rpc) {
      server.emplace(ep, echoHandlers());
    } else {
      auto l = NewMSGSystem()->Listen(ep);
      ASSERT_TRUE(l.ok()) << l.error().Text();
      msg_listener = *l;
      receiver = std::thread([&] {
        auto conn = msg_listener->Accept();
        if (!conn.ok()) return;
        auto got = (*conn)->Receive();
        received_error = !got.ok();
        (*conn)->Close();
      });
    }
    RawSocket raw = RawSocket::Connect(ep->Name);
    raw.Write("{\"message\":{\"Method\":\"Echo\",\"v\":\"");
    bool ended = false;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 40 && !ended; ++i) {  // 4 s of trickling
      raw.Write("x");
      pollfd p{raw.fd, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        char b;
        ended = ::read(raw.fd, &b, 1) <= 0;
      }
    }
    EXPECT_TRUE(ended) << c.name << ": a trickled frame stayed open";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.name;
    if (receiver.joinable()) {
      msg_listener->Close();
      receiver.join();
      EXPECT_TRUE(received_error.load()) << c.name;
    }
  }
  SetFrameStallTimeout(std::chrono::seconds(10));
}

// blockGate holds "Block" handlers until opened.
struct blockGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  HandlerMap Handlers() {
    HandlerMap h = echoHandlers();
    h["Block"] = [this](const Message&) -> Result<Message> {
      std::unique_lock<std::mutex> lock(mu);
      ++waiting;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
      --waiting;
      return Message{{"ok", "1"}};
    };
    return h;
  }
  bool WaitForWaiting(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return waiting >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(Transport, PerUidCapsRefuseWithAClearErrorLogOnceInAWhileAndFreeUp) {
  TempDir dir;
  auto ep = std::make_shared<EndpointNameUnix>(dir.path() + "/tun.sock");
  auto lines = std::make_shared<lineCollector>();
  logutil::StdLogger()->SetOutput(lines);
  SetUidLimitsForTest(3, 4);
  blockGate gate;
  {
    Server server(ep, gate.Handlers());
    std::vector<RPCConnectionPtr> conns;
    for (int i = 0; i < 3; ++i) {
      auto c = DefaultRPCSystem().Dial(ep, {});
      ASSERT_TRUE(c.ok());
      ASSERT_TRUE((*c)->Call("Echo", {{"v", "x"}}).ok()) << i;
      conns.push_back(*c);
    }
    std::string uid = std::to_string(::geteuid());
    // Over the connection cap: refused before anything is read, with the
    // reason as one frame, many times but logged once.
    for (int i = 0; i < 5; ++i) {
      RawSocket raw = RawSocket::Connect(ep->Name);
      std::string got = raw.ReadLines(1);
      EXPECT_NE(got.find("too many connections of uid:" + uid + " (limit 3)"), std::string::npos) << got;
      EXPECT_TRUE(raw.WaitForEnd());
    }
    auto late = DefaultRPCSystem().Dial(ep, {});
    ASSERT_TRUE(late.ok());
    auto refused = (*late)->Call("Echo", {{"v", "x"}});
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(lines->Count("accept(): refused a client: too many connections of uid:" + uid), 1) << "one line, not one per refusal";

    // Over the request cap, counted across the uid's connections.
    std::vector<std::thread> blocked;
    for (int i = 0; i < 4; ++i) {
      blocked.emplace_back([&, i] { EXPECT_TRUE(conns[i % 2]->Call("Block", {}).ok()); });
    }
    ASSERT_TRUE(gate.WaitForWaiting(4));
    auto over = conns[2]->Call("Block", {});
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().Text(), "too many requests in flight for uid:" + uid + " (limit 4)");
    gate.Open();
    for (auto& t : blocked) t.join();
    EXPECT_TRUE(conns[2]->Call("Block", {}).ok()) << "requests free their places";

    // A closed connection frees its place.
    conns[0]->Close();
    bool admitted = false;
    for (int i = 0; i < 50 && !admitted; ++i) {
      auto again = DefaultRPCSystem().Dial(ep, {});
      admitted = again.ok() && (*again)->Call("Echo", {{"v", "x"}}).ok();
      if (!admitted) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(admitted);
    for (auto& c : conns) c->Close();
  }
  SetUidLimitsForTest(0, 0);
  logutil::StdLogger()->SetOutput(logutil::StderrWriter());
}

// A local user connecting and disconnecting in a loop: the lines each
// accepted connection causes (its session, its end) stay bounded instead of
// growing the listener's log with every connection.
TEST(Transport, ConnectionsInALoopLeaveABoundedNumberOfLogLines) {
  TempDir dir;
  auto ep = std::make_shared<EndpointNameUnix>(dir.path() + "/adhoc.sock");
  auto lines = std::make_shared<lineCollector>();
  logutil::StdLogger()->SetOutput(lines);
  ResetConnectionLinesForTest();  // earlier tests of this process may have spent it
  {
    Server server(ep, echoHandlers());
    for (int i = 0; i < 200; ++i) {
      auto c = DefaultRPCSystem().Dial(ep, {});
      ASSERT_TRUE(c.ok()) << i;
      ASSERT_TRUE((*c)->Call("Echo", {{"v", "x"}}).ok()) << i;
      (*c)->Close();
    }
  }
  // (Both ends live in this process: only the accepting side's session
  // line tells the listener's lines apart.)
  const int sessions = lines->Count("logon sid for pid");
  EXPECT_GT(sessions, 0) << "the first connections are still logged";
  EXPECT_LE(sessions, 20) << "200 connections logged " << sessions << " session lines";
  logutil::StdLogger()->SetOutput(logutil::StderrWriter());
}

// The listening process under a flood of another uid: hundreds of
// connections, half-sent frames and requests that never finish. Other
// users' calls go on and the listener's threads and descriptors stay bounded.
TEST(Transport, OneUidsFloodLeavesOtherUidsWorkingWithBoundedThreadsAndDescriptors) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run peers as two other uids";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  auto ep = std::make_shared<EndpointNameUnix>(dir.path() + "/tun.sock");
  blockGate gate;
  HandlerMap h = gate.Handlers();
  h["Peer.Echo"] = [](const Message& m) -> Result<Message> {
    return Message{{"v", m.at("v")}, {"sid", m.at(kSessionID)}};
  };
  int threads_before = countEntries("/proc/self/task");
  int fds_before = countEntries("/proc/self/fd");
  {
    Server server(ep, h);
    auto as = [](int uid, std::vector<std::string> argv) {
      std::vector<std::string> full = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                       "--regid=" + std::to_string(uid), "--clear-groups"};
      full.insert(full.end(), argv.begin(), argv.end());
      return full;
    };
    BackgroundProcess flood(as(65534, {RPC_PEER_PATH, "flood", ep->Name, "300"}));
    ASSERT_NE(flood.WaitForOutput("flooded 300\n"), "") << flood.Err();
    BackgroundProcess flood2(as(65534, {RPC_PEER_PATH, "flood", ep->Name, "300"}));
    ASSERT_NE(flood2.WaitForOutput("flooded 300\n"), "") << flood2.Err();
    for (int i = 0; i < 5; ++i) {
      auto r = ostra::testing::RunProcess(as(4242, {RPC_PEER_PATH, "call", ep->Name}));
      EXPECT_EQ(r.out, "reply v=1 sid=uid:4242\n") << r.err;
    }
    auto own = DefaultRPCSystem().Dial(ep, {});
    ASSERT_TRUE(own.ok());
    auto r = (*own)->Call("Peer.Echo", {{"v", "root"}});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->at("sid"), "uid:0");
    int threads = countEntries("/proc/self/task");
    int fds = countEntries("/proc/self/fd");
    // The flood's requests wait in handlers (at most its uid's requests in
    // flight); its connections hold at most its uid's places.
    EXPECT_LE(threads - threads_before, kMaxRequestsPerUid + 16) << threads;
    EXPECT_LE(fds - fds_before, kMaxConnectionsPerUid + 32) << fds;
    (*own)->Close();
    gate.Open();
  }
}

}  // namespace
}  // namespace ostra::rpcutil

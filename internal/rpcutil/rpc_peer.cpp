// rpc_peer: the second process of the RPC tests.
//
//   rpc_peer dial <socket> <n>   dial, serve Peer.*, make n concurrent calls of
//                                Test.Echo (answered in reverse order), print
//                                "calls ok" or what went wrong, dial a second
//                                connection, then wait until the first one ends
//   rpc_peer listen <socket>     listen and serve Peer.* until killed
//   rpc_peer call <socket>       dial, call Peer.Echo once, print the reply
//   rpc_peer flood <socket> <n>  open n raw connections: a third send half a
//                                frame, a third send requests to Test.Block,
//                                a third stay idle; print "flooded" and wait
//                                until killed
//
// Every step prints one line on standard output; a failed step exits 1.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/rpcutil/framing.h"
#include "internal/rpcutil/rpc.h"

using namespace ostra;
using namespace ostra::rpcutil;

namespace {

void say(const std::string& line) {
  std::string l = line + "\n";
  (void)!::write(1, l.data(), l.size());
}

int intParam(const Message& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : std::atoi(it->second.c_str());
}

HandlerMap peerHandlers() {
  HandlerMap h;
  h["Peer.Echo"] = [](const Message& m) -> Result<Message> {
    std::this_thread::sleep_for(std::chrono::milliseconds(intParam(m, "delay_ms")));
    Message r;
    r["v"] = m.count("v") ? m.at("v") : "";
    r["who"] = "peer";
    r["sid"] = m.count(kSessionID) ? m.at(kSessionID) : "";
    return r;
  };
  h["Peer.Fail"] = [](const Message& m) -> Result<Message> { return NewError("boom: " + m.at("v")); };
  h["Peer.Block"] = [](const Message&) -> Result<Message> {
    say("block started");
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return Message{};
  };
  return h;
}

int dialMode(const std::string& path, int n) {
  auto ep = std::make_shared<EndpointNameUnix>(path);
  auto conn = DefaultRPCSystem().Dial(ep, peerHandlers());
  if (!conn.ok()) {
    say("dial error: " + conn.error().Text());
    return 1;
  }
  say("conn " + (*conn)->ConnID());
  std::atomic<int> bad{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < n; ++i) {
    callers.emplace_back([&, i] {
      Message p{{"v", std::to_string(i)}, {"delay_ms", std::to_string((n - i) * 2)}};
      auto r = (*conn)->Call("Test.Echo", p);
      if (!r.ok() || r->at("v") != std::to_string(i)) {
        say(Sprintf("call %d bad: %s", i, r.ok() ? r->at("v") : r.error().Text()));
        ++bad;
      }
    });
  }
  for (auto& t : callers) t.join();
  if (bad.load() != 0) return 1;
  say("calls ok");
  auto second = DefaultRPCSystem().Dial(ep, {});
  if (!second.ok()) {
    say("dial error: " + second.error().Text());
    return 1;
  }
  say("conn2 " + (*second)->ConnID());
  (*second)->Close();
  (*second)->Wait();
  (*conn)->Wait();
  say("ended");
  return 0;
}

int listenMode(const std::string& path) {
  auto l = DefaultRPCSystem().Listen(std::make_shared<EndpointNameUnix>(path), peerHandlers());
  if (!l.ok()) {
    say("listen error: " + l.error().Text());
    return 1;
  }
  say("listening");
  for (;;) {
    auto c = (*l)->Accept();
    if (!c.ok()) {
      say("accept error: " + c.error().Text());
      return 1;
    }
    say("accepted " + (*c)->SessionId());
  }
}

int callMode(const std::string& path) {
  auto conn = DefaultRPCSystem().Dial(std::make_shared<EndpointNameUnix>(path), {});
  if (!conn.ok()) {
    say("dial error: " + conn.error().Text());
    return 1;
  }
  auto r = (*conn)->Call("Peer.Echo", {{"v", "1"}});
  if (!r.ok()) {
    say("call error: " + r.error().Text());
    (*conn)->Wait();
    return 1;
  }
  say("reply v=" + r->at("v") + " sid=" + r->at("sid"));
  (*conn)->Close();
  (*conn)->Wait();
  return 0;
}

int floodMode(const std::string& path, int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      say(Sprintf("connect %d failed", i));
      return 1;
    }
    std::string bytes;
    if (i % 3 == 0) {
      bytes = "{\"message\":{\"Method\":\"Test.Blo";
    } else if (i % 3 == 1) {
      for (int k = 0; k < 8; ++k) {
        bytes += EncodeFrame({{kMethod, "Test.Block"}, {kRequestID, Sprintf("r%d.%d", i, k)}});
      }
    }
    // The listener may already have refused and closed it: that is fine.
    if (!bytes.empty()) (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  say(Sprintf("flooded %d", n));
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "dial") return dialMode(args[1], std::atoi(args[2].c_str()));
  if (args.size() == 2 && args[0] == "listen") return listenMode(args[1]);
  if (args.size() == 2 && args[0] == "call") return callMode(args[1]);
  if (args.size() == 3 && args[0] == "flood") return floodMode(args[1], std::atoi(args[2].c_str()));
  std::fprintf(stderr, "usage: rpc_peer dial <socket> <n> | listen <socket> | call <socket> | flood <socket> <n>\n");
  return 2;
}

// Test fixtures of the tunnel tests: a scripted relay that hands each
// upgraded connection to the test, a fault-injecting relay session that
// breaks its connection at a chosen step, a local endpoint on a socketpair,
// and a clock that runs its timers a thousand times faster.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/logutil/logger.h"
#include "internal/websockets/tunnel.h"
#include "websocket/testutil.h"

namespace ostra::websockets::testing {

using websocket::testutil::Request;

// Query parses the query part of a request target (no unescaping needed here).
std::map<std::string, std::string> Query(const std::string& target);

// RelayConn is one upgraded connection as the scripted relay holds it.
struct RelayConn {
  Request req;
  std::map<std::string, std::string> query;
  std::shared_ptr<websocket::Stream> stream;
  std::shared_ptr<websocket::Conn> ws;
  ChanPtr<Unit> release = MakeChan<Unit>(0);  // closed to let the handler end

  // Recv reads one message: type and bytes; type -1 with the error text on failure.
  std::pair<int, std::string> Recv();
  // Send writes one tunnel message: the 4-byte header, then the payload.
  Error Send(uint32_t header, const std::string& payload = "");
};

// ScriptRelay accepts TLS connections; each request is answered with the
// status that `answer` returns (101 upgrades) and upgraded ones are queued.
class ScriptRelay {
 public:
  ScriptRelay(SSL_CTX* ctx, std::function<int(const Request&, int index)> answer = nullptr);
  ~ScriptRelay();
  // Next waits up to 10 s for the next upgraded connection.
  std::shared_ptr<RelayConn> Next();
  std::string URL() const { return server_->URL("/connect"); }
  int Accepted() const { return server_->Accepted(); }

 private:
  std::function<int(const Request&, int)> answer_;
  ChanPtr<std::shared_ptr<RelayConn>> conns_ = MakeChan<std::shared_ptr<RelayConn>>(16);
  std::mutex mu_;  // guards all_
  std::vector<std::shared_ptr<RelayConn>> all_;
  std::unique_ptr<websocket::testutil::TLSTestServer> server_;
};

// LocalEnd is the test's side of a socketpair whose other side the tunnel gets.
struct LocalEnd {
  LocalEnd();
  ~LocalEnd();
  int fd = -1;                                   // the test's side
  std::shared_ptr<BidirectionalPipe> pipe;        // the tunnel's side
  // ReadAll reads until end of input (or 30 s pass) and returns the bytes.
  std::string ReadAll();
  void WriteAll(const std::string& data);
  void CloseWrite() { ::shutdown(fd, SHUT_WR); }
};

// Running runs a dialled tunnel's Start on a thread.
struct Running {
  Running(std::shared_ptr<Tunnel> t, std::shared_ptr<BidirectionalPipe> pipe);
  ~Running();
  // Wait waits up to the given time for Start to return; false on time-out.
  bool Wait(std::chrono::seconds limit = std::chrono::seconds(30));
  Error result;
  std::shared_ptr<Tunnel> tunnel;
  std::future<Error> ended;
  std::thread thread;
};

// Session is a dialled tunnel running on a socketpair, with the relay's side
// of its first connection.
struct Session {
  Session(ScriptRelay& relay, std::shared_ptr<Tunnel> t)
      : tunnel(std::move(t)), rc(relay.Next()), run(tunnel, local.pipe) {}
  std::shared_ptr<Tunnel> tunnel;
  std::shared_ptr<RelayConn> rc;
  LocalEnd local;
  Running run;
};

// LogCapture is a logger whose lines can be read back.
class LogCapture {
 public:
  LogCapture();
  logutil::LoggerPtr logger;
  std::vector<std::string> Lines();
  bool Contains(const std::string& text);

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

// TrustingOptions returns tunnel options that trust root_pem alone, with
// certificate checks on, and the given clock (nullptr: the real one).
TunnelOptions TrustingOptions(const std::string& root_pem, Clock* clock = nullptr);

// Pattern returns n bytes of a repeatable pattern.
std::string Pattern(size_t n, int seed);

uint32_t HeaderOf(const std::string& message);

// Eventually polls cond every 2 ms for up to 10 s.
inline bool Eventually(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

// CountingClock is a FakeClock that remembers the timers other than the 1-second tick.
class CountingClock final : public Clock {
 public:
  TimePoint Now() override { return fake.Now(); }
  ChanPtr<TimePoint> After(Duration d) override {
    // The timer is registered before the pause becomes visible, so a test
    // that advances the clock on seeing the pause always fires it.
    ChanPtr<TimePoint> timer = fake.After(d);
    if (d != std::chrono::seconds(1)) {
      std::lock_guard<std::mutex> lock(mu);
      pauses.push_back(d);
    }
    return timer;
  }
  std::vector<Duration> Pauses() {
    std::lock_guard<std::mutex> lock(mu);
    return pauses;
  }
  FakeClock fake{TimePoint(std::chrono::hours(24 * 365 * 50))};
  std::mutex mu;  // guards pauses
  std::vector<Duration> pauses;
};


}  // namespace ostra::websockets::testing

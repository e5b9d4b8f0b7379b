// Fuzzes the NAT's dispatcher with what any local user controls: packets into
// 100.64.0.0/10 with any flags in any order, raw packet bytes, and a proxy's
// answers (good, wrong, colliding, failed, late), interleaved with the clock
// moving on and proxies connecting and going away. Each input byte picks one
// step. The reverse table never outgrows the connection table, and once
// every answer is in and every timer has run out, both are empty.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "internal/oltun/dispatcher.h"
#include "internal/oltun/testpackets.h"

using namespace ostra;
using namespace ostra::oltun;

namespace {

class Proxy final : public rpcutil::RPCConnection {
 public:
  explicit Proxy(std::string s) : s_(std::move(s)) {}
  Result<rpcutil::Message> Call(const std::string&, const rpcutil::Message&) override { return NewError("unused"); }
  void Close() override {}
  std::string ConnID() const override { return "rpc_conn:f"; }
  std::string SessionId() const override { return s_; }
  std::string String() const override { return s_; }
  void Wait() override {}

 private:
  std::string s_;
};

class Owners final : public OwnerLookup {
 public:
  Result<std::string> SynOwner(const Conn& c) override {
    if (c.SrcPort % 7 == 0) return NewError("error: found multiple PIDs for SYN packet");
    return std::string(c.SrcPort % 2 ? "uid:1" : "uid:2");
  }
  Result<std::string> ListenerOwner(const Conn& t) override {
    const uint16_t port = t.DstPort;
    if (port == 9) return NewError("no socket listens there");
    return std::string(port % 2 ? "uid:1" : "uid:2");
  }
};

Conn clientTuple(uint8_t b) {
  return Conn{{100, 64, 1, 2}, static_cast<uint16_t>(50000 + (b & 15)), {100, 64, 7, static_cast<uint8_t>(b >> 4 & 3)}, 22};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  FakeClock clock(TimePoint{} + std::chrono::hours(1000));
  Owners owners;
  auto proxies = std::make_shared<ProxyTable>();
  Dispatcher disp(DispatcherConfig{}, clock, &owners, proxies, logutil::DiscardLogger());
  auto p1 = std::make_shared<Proxy>("uid:1"), p2 = std::make_shared<Proxy>("uid:2");
  disp.ProxyConnected(p1);
  disp.ProxyConnected(p2);
  std::deque<Effects::Setup> asked;
  std::deque<Conn> given;  // translations handed out, to provoke collisions

  auto run = [&](Effects& e) {
    for (auto& s : e.setups) asked.push_back(s);
    for (auto& f : e.forward) fuzz::Check(f.packet != nullptr, "forwarded packet without bytes");
  };
  while (!in.Empty()) {
    uint8_t op = in.Byte();
    Effects e;
    switch (op % 6) {
      case 0: {  // a segment of a connection, from the program or from the proxy
        Conn c = clientTuple(in.Byte());
        uint8_t flags = in.Byte();
        if ((op & 0x80) && !given.empty()) c = Reverse(given[op % given.size()]);
        disp.Packet(testing::Decoded(c, flags & 0x1f), &e);
        break;
      }
      case 1: {  // the proxy answers the oldest question
        if (asked.empty()) break;
        Effects::Setup s = asked.front();
        asked.pop_front();
        uint8_t how = in.Byte();
        Conn t{{100, 64, 1, 3}, static_cast<uint16_t>(1 + in.Byte()), {100, 64, 1, 2}, static_cast<uint16_t>(40000 + (how & 3))};
        if (how & 4) t.SrcIP[3] = 9;
        if ((how & 8) && !given.empty()) t = given[how % given.size()];
        if (how & 16) t.DstPort = 9;
        if (how & 32) {
          disp.SetupDone(s.gen, s.client, s.proxy, Result<Conn>(NewError("proxy failed")), &e);
        } else {
          given.push_back(t);
          disp.SetupDone(s.gen, s.client, s.proxy, t, &e);
        }
        break;
      }
      case 2:  // time passes
        clock.Advance(std::chrono::seconds(in.Byte()) * ((op & 0x80) ? 3600 : 1));
        disp.RunTimers(&e);
        break;
      case 3: {  // raw bytes from the adapter
        std::string raw = in.Take(in.Byte());
        auto p = std::make_unique<PacketRec>(std::vector<uint8_t>(raw.begin(), raw.end()));
        if (DecodePacket(p->Bytes(), &p->d) == PacketError::kNone) disp.Packet(std::move(p), &e);
        break;
      }
      case 4:  // proxies come and go
        if (op & 0x40) {
          disp.ProxyClosed(op & 0x80 ? p1 : p2);
        } else {
          disp.ProxyConnected(op & 0x80 ? p1 : p2);
        }
        break;
      case 5:
        (op & 0x80) ? disp.ProxyActivated("uid:1") : disp.ProxyDeactivated("uid:2");
        break;
    }
    run(e);
    fuzz::Check(disp.ReverseEntries() <= disp.Connections(), "more reverse entries than connections");
  }
  // Every answer comes (late), every timer runs out: nothing is left.
  while (!asked.empty()) {
    Effects e;
    Effects::Setup s = asked.front();
    asked.pop_front();
    disp.SetupDone(s.gen, s.client, s.proxy, Conn{{100, 64, 1, 3}, 1, {100, 64, 1, 2}, 40001}, &e);
    run(e);
  }
  for (int i = 0; i < 4; ++i) {
    Effects e;
    clock.Advance(std::chrono::hours(24 * 6));
    disp.RunTimers(&e);
    run(e);
  }
  fuzz::Check(disp.Connections() == 0 && disp.ReverseEntries() == 0, "connections left after every timer ran out");
  fuzz::Check(disp.Timers() == 0, "timers left after every timer ran out");
  return 0;
}

// The pipeline with a stand-in device and stand-in proxies: a SYN reaches the
// proxy as a translation request and leaves rewritten, answers come back to
// the program's address, transient read errors do not end the reader, IPv6
// and UDP are dropped silently, a proxy that never answers costs its SYN only
// (on the injected clock) and its late answer is released, and packet error
// lines are rate-limited.
#include "internal/oltun/pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>

#include "internal/base/format.h"
#include "internal/oltun/testpackets.h"

namespace ostra::oltun {
namespace {

using namespace std::chrono_literals;
using testing::BuildTCP;
using testing::kACK;
using testing::kPSH;
using testing::kSYN;
using Bytes = std::vector<uint8_t>;

class FakeDevice final : public PacketDevice {
 public:
  Result<size_t> Read(std::span<uint8_t> into, Offload* off) override {
    if (transient.fetch_sub(1) > 0) return Errorf("read oltun: %w", ErrTransientRead);
    std::optional<Bytes> b;
    std::optional<Unit> u;
    auto s = Select({OnRecv(in, &b), OnRecv(stop, &u)});
    if (s.index != 0 || !b) return size_t{0};
    if (b->empty()) return NewError("device gone");
    std::copy(b->begin(), b->end(), into.begin());
    std::lock_guard<std::mutex> lock(mu);
    *off = offload;
    return b->size();
  }
  Error Write(std::span<const uint8_t> packet, const Offload& off) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      written.push_back(off);
    }
    out->Send(Bytes(packet.begin(), packet.end()));
    return {};
  }
  void Interrupt() override { stop->Close(); }
  Bytes Next() {
    auto b = out->Recv();
    return b.value_or(Bytes{});
  }
  ChanPtr<Bytes> in = MakeChan<Bytes>(1024), out = MakeChan<Bytes>(1024);
  ChanPtr<Unit> stop = MakeChan<Unit>(0);
  std::atomic<int> transient{0};
  std::mutex mu;                 // guards offload and written
  Offload offload;               // what Read says of every packet
  std::vector<Offload> written;  // what each Write was told
};

// StandInProxy answers translation requests from a table, or holds them
// until released; it records every call.
class StandInProxy final : public rpcutil::RPCConnection {
 public:
  explicit StandInProxy(std::string session) : session_(std::move(session)) {}
  Result<rpcutil::Message> Call(const std::string& method, const rpcutil::Message& params) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      calls.push_back(method + " " + MessageToConn(params)->String());
    }
    if (method != kMethodGetTranslation) {
      if (holdNotices) noticeGate->Recv();
      return rpcutil::Message{};
    }
    if (hold) gate->Recv();
    if (!portPerClient) return ConnToMessage(answer);
    Conn a = answer;
    a.SrcPort = MessageToConn(params)->SrcPort;  // one client port per connection
    return ConnToMessage(a);
  }
  void Close() override {}
  std::string ConnID() const override { return "rpc_conn:1"; }
  std::string SessionId() const override { return session_; }
  std::string String() const override { return session_; }
  void Wait() override {}
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
  size_t Count(const std::string& method) {
    std::lock_guard<std::mutex> lock(mu);
    return std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(method + " "); });
  }
  Conn answer;
  bool portPerClient = false;
  bool hold = false, holdNotices = false;
  ChanPtr<Unit> gate = MakeChan<Unit>(0), noticeGate = MakeChan<Unit>(0);
  std::mutex mu;
  std::vector<std::string> calls;

 private:
  std::string session_;
};

class AnyOwner final : public OwnerLookup {
 public:
  Result<std::string> SynOwner(const Conn&) override { return std::string("uid:1001"); }
  Result<std::string> ListenerOwner(const Conn&) override { return std::string("uid:1001"); }
};

class Lines final : public logutil::Writer {
 public:
  Error Write(std::string_view b) override {
    std::lock_guard<std::mutex> lock(mu);
    text += b;
    return {};
  }
  size_t Count(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mu);
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  std::mutex mu;
  std::string text;
};

const Conn K{{100, 64, 1, 2}, 50123, {100, 64, 7, 9}, 22};
const Conn T{{100, 64, 1, 3}, 40001, {100, 64, 1, 2}, 41000};

struct Rig {
  explicit Rig(Clock* clock = nullptr) {
    PipelineOptions o;
    o.clock = clock;
    o.lookup = &owners;
    o.logger = std::make_shared<logutil::Logger>(lines, "", 0);
    o.errorLinesPer10s = 5;
    proxy->answer = T;
    pipeline = std::make_unique<Pipeline>(o);
    pipeline->Start(&dev);
    pipeline->Post(ProxyConnectedMsg{proxy});
    reader = std::thread([this] { readerErr = pipeline->RunReader(); });
  }
  ~Rig() {
    pipeline->Stop();
    reader.join();
    pipeline->Shutdown();
  }
  AnyOwner owners;
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  std::shared_ptr<StandInProxy> proxy = std::make_shared<StandInProxy>("uid:1001");
  FakeDevice dev;
  std::unique_ptr<Pipeline> pipeline;
  std::thread reader;
  Error readerErr;
};

TEST(Pipeline, ConnectionIsRewrittenBothWaysThroughTransientReadErrors) {
  Rig rig;
  rig.dev.transient = 250;
  rig.dev.in->Send(BuildTCP(K, kSYN));
  Bytes syn = rig.dev.Next();
  DecodedPacket d;
  ASSERT_EQ(DecodePacket(syn, &d), PacketError::kNone);
  EXPECT_EQ(d.Tuple(), T);
  EXPECT_TRUE(ChecksumsValid(syn, d));
  EXPECT_EQ(rig.proxy->Calls(), std::vector<std::string>{"TCPProxy.GetTranslation 100.64.1.2:50123 -> 100.64.7.9:22"});

  // Anything not IPv4 TCP is dropped without a log line; the stream goes on in order.
  Bytes v6(60, 0);
  v6[0] = 0x60;
  rig.dev.in->Send(v6);
  Bytes udp = BuildTCP(Conn{{100, 64, 1, 2}, 5353, {100, 64, 5, 5}, 53}, 0);
  udp[9] = 17;
  rig.dev.in->Send(udp);
  rig.dev.in->Send(BuildTCP(Reverse(T), kSYN | kACK));
  Bytes synack = rig.dev.Next();
  ASSERT_EQ(DecodePacket(synack, &d), PacketError::kNone);
  EXPECT_EQ(d.Tuple(), (Conn{{100, 64, 7, 9}, 22, {100, 64, 1, 2}, 50123}));
  for (int i = 0; i < 200; ++i) rig.dev.in->Send(BuildTCP(K, kACK | kPSH, Sprintf("segment %d", i), 2000 + i));
  for (int i = 0; i < 200; ++i) {
    Bytes b = rig.dev.Next();
    ASSERT_EQ(DecodePacket(b, &d), PacketError::kNone);
    ASSERT_EQ(d.Seq, 2000u + i) << "segments of one stream keep their order";
    EXPECT_TRUE(ChecksumsValid(b, d));
  }
  EXPECT_EQ(rig.pipeline->Sizes().connections, 1u);
  EXPECT_EQ(rig.lines->Count("[tun_error_handler]"), 0u) << rig.lines->text;
}

// With the adapter's offloads a packet may be far larger than the MTU and
// carry a checksum still to complete: the pipeline rewrites it whole, leaves
// the checksum partial (the new pseudo-header's sum) and hands the adapter
// back exactly what it said of the packet.
TEST(Pipeline, OffloadedPacketsKeepTheirSegmentationAndPartialChecksum) {
  Rig rig;
  const Offload partial{Offload::kNeedsChecksum, Offload::kGSONone, 0, 0, 20, 16};
  const Offload large{Offload::kNeedsChecksum, Offload::kGSOTCPv4, 40, 1448, 20, 16};
  // The rewritten tuple, and the checksum completed the kernel's way (the
  // segment summed with the partial sum in place) is valid.
  auto check = [](Bytes b, const Conn& want) {
    DecodedPacket d;
    ASSERT_EQ(DecodePacket(b, &d), PacketError::kNone);
    EXPECT_EQ(d.Tuple(), want);
    EXPECT_FALSE(ChecksumsValid(b, d)) << "the checksum stays partial";
    uint16_t c = InternetChecksum(std::span<const uint8_t>(b).subspan(20, b.size() - 20));
    b[36] = static_cast<uint8_t>(c >> 8);
    b[37] = static_cast<uint8_t>(c);
    EXPECT_TRUE(ChecksumsValid(b, d)) << "completed, it is valid";
  };
  {
    std::lock_guard<std::mutex> lock(rig.dev.mu);
    rig.dev.offload = partial;
  }
  rig.dev.in->Send(BuildTCP(K, kSYN));
  check(rig.dev.Next(), T);
  {
    std::lock_guard<std::mutex> lock(rig.dev.mu);
    rig.dev.offload = large;
  }
  std::string payload(65535 - 40, 'x');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31);
  rig.dev.in->Send(BuildTCP(K, kACK | kPSH, payload, 1001));
  Bytes big = rig.dev.Next();
  ASSERT_EQ(big.size(), 65535u);
  EXPECT_TRUE(std::string(big.begin() + 40, big.end()) == payload) << "payload untouched";
  check(big, T);
  std::lock_guard<std::mutex> lock(rig.dev.mu);
  ASSERT_EQ(rig.dev.written.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const Offload& want = i == 0 ? partial : large;
    const Offload& got = rig.dev.written[i];
    EXPECT_EQ(got.flags, want.flags);
    EXPECT_EQ(got.gsoType, want.gsoType);
    EXPECT_EQ(got.hdrLen, want.hdrLen);
    EXPECT_EQ(got.gsoSize, want.gsoSize);
    EXPECT_EQ(got.csumStart, want.csumStart);
    EXPECT_EQ(got.csumOffset, want.csumOffset);
  }
}

TEST(Pipeline, AProxyThatNeverAnswersCostsOnlyItsSynAndItsLateAnswerIsReleased) {
  FakeClock clock(TimePoint{} + 1000h);
  Rig rig(&clock);
  rig.proxy->hold = true;
  rig.dev.in->Send(BuildTCP(K, kSYN));
  clock.WaitForTimers(1);  // the set-up deadline is armed
  // Meanwhile other packets still pass through the pipeline (and are refused).
  for (int i = 0; i < 20; ++i) rig.dev.in->Send(BuildTCP(Conn{{100, 64, 1, 2}, 1, {100, 64, 9, 9}, 2}, kACK));
  clock.Advance(5s);
  while (rig.pipeline->Sizes().connections != 0) std::this_thread::sleep_for(1ms);
  rig.proxy->gate->Send(Unit{});  // the answer comes too late
  for (int i = 0; i < 5000 && rig.proxy->Calls().size() < 2; ++i) std::this_thread::sleep_for(2ms);
  auto calls = rig.proxy->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], "TCPProxy.ReleaseClientAddress 100.64.1.3:40001 -> 100.64.1.2:41000");
  EXPECT_EQ(rig.pipeline->Sizes().connections, 0u);
  for (int i = 0; i < 5000 && rig.pipeline->PacketErrors() < 21; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(rig.pipeline->PacketErrors(), 21u);
  clock.Advance(11s);  // a new window reports what was not logged
  rig.dev.in->Send(BuildTCP(Conn{{100, 64, 1, 2}, 1, {100, 64, 9, 9}, 2}, kACK));
  for (int i = 0; i < 5000 && rig.lines->Count("more packet errors were not logged") == 0; ++i) {
    std::this_thread::sleep_for(2ms);
  }
  // 21 refusals in the first window (20 stray segments and the SYN without
  // an answer) give five lines and a count of the rest; the next one is logged.
  std::string text;
  {
    std::lock_guard<std::mutex> lock(rig.lines->mu);
    text = rig.lines->text;
  }
  size_t at = text.find(" more packet errors were not logged");
  ASSERT_NE(at, std::string::npos) << text;
  size_t start = text.rfind(']', at) + 1;
  int skipped = std::stoi(text.substr(start, at - start));
  size_t logged = rig.lines->Count("packet is not SYN and not in the established AddrXlate") +
                  rig.lines->Count("the TCP proxy did not answer in time");
  EXPECT_EQ(skipped, 16);
  EXPECT_EQ(logged, 6u) << text;
}

// threadCount gives the number of threads of this process.
int threadCount() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// A burst of connections that all close early, to a proxy slow to take
// notices: every abort and every release reaches the proxy, in order, without
// a thread per notice.
TEST(Pipeline, NoticesToASlowProxyAreQueuedNeverDropped) {
  constexpr int kConns = 300;
  FakeClock clock(TimePoint{} + 1000h);
  Rig rig(&clock);
  rig.proxy->portPerClient = true;
  rig.proxy->holdNotices = true;
  auto client = [](int i) { return Conn{{100, 64, 1, 2}, static_cast<uint16_t>(20000 + i), {100, 64, 7, 9}, 22}; };
  for (int i = 0; i < kConns; ++i) rig.dev.in->Send(BuildTCP(client(i), kSYN));
  for (int i = 0; i < kConns; ++i) ASSERT_FALSE(rig.dev.Next().empty());  // every SYN got through
  for (int i = 0; i < kConns; ++i) rig.dev.in->Send(BuildTCP(client(i), testing::kRST));
  for (int i = 0; i < 5000 && rig.lines->Count("=> TIME_WAIT") < kConns; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(rig.lines->Count("=> TIME_WAIT"), static_cast<size_t>(kConns));
  (void)rig.pipeline->Sizes();  // answered once the loop has armed its next timer
  const int before = threadCount();
  clock.Advance(3s);   // the aborts
  clock.Advance(30s);  // the releases
  for (int i = 0; i < 5000 && rig.pipeline->NoticesQueued() < 2 * kConns; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(rig.pipeline->NoticesQueued(), static_cast<size_t>(2 * kConns));
  EXPECT_LT(threadCount() - before, 8) << "notices wait in a queue, not in threads";
  rig.proxy->noticeGate->Close();  // the proxy catches up
  for (int i = 0; i < 5000 && rig.pipeline->NoticesQueued() > 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(rig.proxy->Count(kMethodAbortAuthentication), static_cast<size_t>(kConns));
  EXPECT_EQ(rig.proxy->Count(kMethodReleaseClientAddress), static_cast<size_t>(kConns));
  EXPECT_EQ(rig.lines->Count("dropped"), 0u);
  // A connection's abort goes before its release.
  auto calls = rig.proxy->Calls();
  for (int i = 0; i < kConns; ++i) {
    const std::string t = Conn{{100, 64, 1, 3}, client(i).SrcPort, {100, 64, 1, 2}, 41000}.String();
    auto abort = std::find(calls.begin(), calls.end(), std::string(kMethodAbortAuthentication) + " " + t);
    auto release = std::find(calls.begin(), calls.end(), std::string(kMethodReleaseClientAddress) + " " + t);
    ASSERT_TRUE(abort != calls.end() && release != calls.end()) << t;
    EXPECT_LT(abort - calls.begin(), release - calls.begin()) << t;
  }
  EXPECT_EQ(rig.pipeline->Sizes().connections, 0u);
}

TEST(Pipeline, AReadFailureEndsTheReaderWithItsError) {
  Rig rig;
  rig.dev.in->Send(Bytes{});
  rig.reader.join();
  EXPECT_EQ(rig.readerErr.Text(), "tun device couldn't read packet received: device gone");
  rig.reader = std::thread([] {});
}

}  // namespace
}  // namespace ostra::oltun

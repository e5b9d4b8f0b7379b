// End-to-end tests of the acknowledged tunnel: the client's Tunnel dials the
// development relay over real TLS, the relay carries the stream to a loopback
// target (echo, or a pseudo-random source), and the relay's fault switches
// break the path on the way: dropped connections, 403 on re-dial, 3-byte
// messages, delayed acknowledgements. Data is checked with SHA-256.
//
// Sizes: 64 MiB each way in a plain build, 8 MiB under sanitizers;
// OSTRA_TUNNEL_TEST_MIB overrides the big size (the soak script uses 1024).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/config/build_info.h"
#include "internal/logutil/logger.h"
#include "internal/websockets/pipe.h"
#include "internal/websockets/tunnel.h"
#include "tools/devrelay/relay.h"
#include "tools/devrelay/targets.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OSTRA_E2E_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OSTRA_E2E_SANITIZED 1
#endif
#endif

namespace ostra {
namespace {

using devrelay::testing::RandomStream;
using devrelay::testing::Sha256;
using devrelay::testing::TargetServer;

constexpr uint64_t kMiB = 1u << 20;

uint64_t BigTransferBytes() {
  if (const char* mib = std::getenv("OSTRA_TUNNEL_TEST_MIB")) return std::strtoull(mib, nullptr, 10) * kMiB;
#ifdef OSTRA_E2E_SANITIZED
  return 8 * kMiB;
#else
  return 64 * kMiB;
#endif
}

logutil::LoggerPtr TestLogger(const std::string& prefix) {
  if (!std::getenv("OSTRA_E2E_LOG")) return logutil::DiscardLogger();
  return std::make_shared<logutil::Logger>(logutil::StderrWriter(), prefix,
                                           logutil::Logger::kMainFlags | logutil::Logger::kMsgPrefix);
}

// Endpoint is one tunnel run: the tunnel's local side is one end of a socket
// pair, the test drives the other end (`fd`).
class Endpoint {
 public:
  Endpoint(devrelay::Relay& relay, const std::string& sid) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    fd = sv[1];
    // A safety net: no read or write on the test's side blocks for more than two minutes.
    timeval tv{120, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    websockets::TunnelOptions options;
    options.root_cas_pem = relay.CACertPEM();
    options.insecure = [] { return false; };
    tunnel = websockets::Tunnel::NewTunnel(TestLogger("[tunnel] "), options);
    websocket::Header headers = {{"Origin", "https://127.0.0.1"}, {"User-Agent", config::kUserAgent}};
    dial_err = tunnel->Dial("wss://" + relay.Address() + "/connect", headers, sid);
    if (dial_err) {
      ::close(sv[0]);
      return;
    }
    runner = std::thread([this, local = sv[0]] {
      Error why = tunnel->Start(websockets::NewSocketPipe(local));
      ended.Send(std::move(why));
    });
  }

  ~Endpoint() {
    if (runner.joinable()) {
      tunnel->Cancel();
      std::optional<Error> why;
      if (!EndsWithin(std::chrono::seconds(30), &why)) {
        std::fprintf(stderr, "FATAL: the tunnel did not end within 30 s of Cancel\n");
        std::abort();
      }
      runner.join();
    }
    ::close(fd);
  }

  // Wait returns why the tunnel ended; on time-out it cancels the tunnel and fails.
  Error Wait(std::chrono::seconds limit) {
    if (!runner.joinable()) return dial_err;
    std::optional<Error> why;
    std::optional<TimePoint> fired;
    auto timer = RealClock().After(limit);
    Selected s = Select({OnRecv(&ended, &why), OnRecv(timer, &fired)});
    if (s.index != 0) {
      ADD_FAILURE() << "the tunnel did not end within " << limit.count() << " s";
      tunnel->Cancel();
      if (!EndsWithin(std::chrono::seconds(30), &why)) {
        // A tunnel that ignores Cancel cannot be joined; end the test program
        // rather than hang it.
        std::fprintf(stderr, "FATAL: the tunnel did not end within 30 s of Cancel\n");
        std::abort();
      }
    }
    runner.join();
    return why.value_or(NewError("no result"));
  }

  int fd = -1;
  std::shared_ptr<websockets::Tunnel> tunnel;
  Error dial_err;

 private:
  bool EndsWithin(std::chrono::seconds limit, std::optional<Error>* why) {
    std::optional<TimePoint> fired;
    auto timer = RealClock().After(limit);
    return Select({OnRecv(&ended, why), OnRecv(timer, &fired)}).index == 0;
  }

  Chan<Error> ended{1};
  std::thread runner;
};

// SendRandom writes `prefix` and then n pseudo-random bytes, hashing the random part.
Error SendRandom(int fd, const std::string& prefix, uint64_t n, uint64_t seed, Sha256* hash) {
  if (Error err = devrelay::testing::WriteAllFd(fd, prefix.data(), prefix.size())) return err;
  RandomStream random(seed);
  std::vector<uint8_t> buf(128 * 1024);
  while (n > 0) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, buf.size()));
    random.Fill(buf.data(), k);
    hash->Update(buf.data(), k);
    if (Error err = devrelay::testing::WriteAllFd(fd, buf.data(), k)) return err;
    n -= k;
  }
  return {};
}

// ReadExactly reads n bytes, hashing them; returns how many arrived.
uint64_t ReadExactly(int fd, uint64_t n, Sha256* hash) {
  std::vector<char> buf(256 * 1024);
  uint64_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(n - got, buf.size())));
    if (r <= 0) break;
    hash->Update(buf.data(), static_cast<size_t>(r));
    got += static_cast<uint64_t>(r);
  }
  return got;
}

std::string Seeded(uint64_t n, uint64_t seed) {
  std::string p = "D";
  for (uint64_t v : {n, seed}) {
    for (int i = 7; i >= 0; i--) p.push_back(static_cast<char>(v >> (8 * i)));
  }
  return p;
}

std::chrono::seconds LimitFor(uint64_t bytes) { return std::chrono::seconds(60 + 2 * bytes / kMiB); }

class TunnelE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto target = TargetServer::Start();
    ASSERT_TRUE(target.ok()) << target.error().Text();
    target_ = std::move(*target);
    devrelay::Options o;
    o.fixed_target = target_->Address();
    o.quiet = true;
    auto relay = devrelay::Relay::Start(o, TestLogger("[devrelay] "));
    ASSERT_TRUE(relay.ok()) << relay.error().Text();
    relay_ = std::move(*relay);
  }

  // EchoRoundTrip sends n random bytes to the echo target while reading them
  // back; the local side ends its half only once everything came back, so the
  // tunnel then ends with both negative acknowledgements.
  void EchoRoundTrip(const std::string& sid, uint64_t n) {
    Endpoint ep(*relay_, sid);
    ASSERT_FALSE(ep.dial_err) << ep.dial_err.Text();
    Sha256 sent, received;
    Error send_err;
    std::thread writer([&] { send_err = SendRandom(ep.fd, "E", n, 42, &sent); });
    const uint64_t got = ReadExactly(ep.fd, n, &received);
    if (got != n) ep.tunnel->Cancel();  // frees a writer stuck on a stalled tunnel
    writer.join();
    ASSERT_FALSE(send_err) << send_err.Text();
    ASSERT_EQ(got, n) << "bytes missing after " << ep.tunnel->Reconnects() << " reconnections";
    EXPECT_EQ(received.Hex(), sent.Hex());
    ::shutdown(ep.fd, SHUT_WR);
    char extra;
    EXPECT_EQ(::read(ep.fd, &extra, 1), 0) << "nothing after the echo";
    Error why = ep.Wait(LimitFor(n));
    EXPECT_FALSE(why) << why.Text();
    reconnects_ = ep.tunnel->Reconnects();
  }

  std::unique_ptr<TargetServer> target_;
  std::unique_ptr<devrelay::Relay> relay_;
  uint64_t reconnects_ = 0;
};

TEST_F(TunnelE2E, BigTransferEachWayArrivesIntactWithDropsEveryMiB) {
  relay_->faults().drop_every = kMiB;
  const uint64_t n = BigTransferBytes();
  EchoRoundTrip("big", n);
  const auto st = relay_->Status();
  EXPECT_GE(st.drops, n / kMiB) << "the relay must actually have cut the path";
  EXPECT_EQ(reconnects_, st.redials);
}

TEST_F(TunnelE2E, DownloadArrivesIntactWithDropsEvery64KiB) {
  relay_->faults().drop_every = 64 * 1024;
  const uint64_t n = 4 * kMiB;
  Endpoint ep(*relay_, "small-drops");
  ASSERT_FALSE(ep.dial_err) << ep.dial_err.Text();
  ASSERT_FALSE(devrelay::testing::WriteAllFd(ep.fd, Seeded(n, 7).data(), 17));
  Sha256 expected, received;
  std::vector<uint8_t> want(n);
  RandomStream(7).Fill(want.data(), want.size());
  expected.Update(want.data(), want.size());
  ASSERT_EQ(ReadExactly(ep.fd, n, &received), n);
  EXPECT_EQ(received.Hex(), expected.Hex());
  char extra;
  EXPECT_EQ(::read(ep.fd, &extra, 1), 0) << "the relay's end reaches the local side";
  ::shutdown(ep.fd, SHUT_WR);
  Error why = ep.Wait(LimitFor(n));
  EXPECT_FALSE(why) << why.Text();
  EXPECT_GE(relay_->Status().drops, n / (64 * 1024));
}

TEST_F(TunnelE2E, RedialAnswered403EndsTheTunnelWithTheHTTPError) {
  relay_->faults().drop_every = 64 * 1024;
  relay_->faults().redial_403 = true;
  Endpoint ep(*relay_, "refused");
  ASSERT_FALSE(ep.dial_err) << ep.dial_err.Text();
  Sha256 ignored;
  std::thread writer([&] { (void)SendRandom(ep.fd, "E", 4 * kMiB, 3, &ignored); });
  // The local side sees its stream end once the tunnel gives up.
  Sha256 received;
  EXPECT_LT(ReadExactly(ep.fd, 4 * kMiB, &received), 4 * kMiB);
  Error why = ep.Wait(std::chrono::seconds(60));
  ::shutdown(ep.fd, SHUT_RDWR);
  writer.join();
  const auto* http = As<websockets::TunnelHTTPError>(why);
  ASSERT_NE(http, nullptr) << why.Text();
  EXPECT_EQ(http->status, 403u);
  EXPECT_EQ(why.Text(), "HTTP Error code: 403");
  EXPECT_EQ(relay_->Status().rejected_redials, 1u) << "no further attempts after 403";
}

TEST_F(TunnelE2E, ThreeByteMessagesLeadToReconnectionsWithoutLoss) {
  relay_->faults().short_every = 256 * 1024;
  EchoRoundTrip("short", 2 * kMiB);
  EXPECT_GE(relay_->Status().short_messages, 4u);
  EXPECT_GE(reconnects_, 4u);
}

TEST_F(TunnelE2E, DelayedAcknowledgementsOnlySlowTheStream) {
  relay_->faults().ack_delay_ms = 200;
  EchoRoundTrip("slow-acks", 8 * kMiB);
  EXPECT_EQ(relay_->Status().drops, 0u);
}

// Bytes enough to fill the 16 MiB flow-control window more than once
// (OSTRA_TUNNEL_TEST_MIB overrides it too).
uint64_t BeyondTheWindowBytes() {
  if (std::getenv("OSTRA_TUNNEL_TEST_MIB")) return BigTransferBytes();
#ifdef OSTRA_E2E_SANITIZED
  return 20 * kMiB;
#else
  return 40 * kMiB;
#endif
}

// Acknowledgements half a second late keep the window full, so local data is
// held and sent as acknowledgements reopen it: both directions must arrive intact.
TEST_F(TunnelE2E, LateAcknowledgementsBeyondTheWindowKeepEveryByte) {
  relay_->faults().ack_delay_ms = 500;
  EchoRoundTrip("late-acks", BeyondTheWindowBytes());
  EXPECT_EQ(relay_->Status().drops, 0u);
}

// An upload that ends while the window is full: the held tail goes out before
// the end of the stream, and the target gets every byte.
TEST_F(TunnelE2E, UploadEndingWithTheWindowFullArrivesWhole) {
  relay_->faults().ack_delay_ms = 500;
  Endpoint ep(*relay_, "upload-late-acks");
  ASSERT_FALSE(ep.dial_err) << ep.dial_err.Text();
  // Just past the window, like the upload that lost its tail.
  const uint64_t n = websockets::kFlowControlHigh + 60000;
  Sha256 sent;
  ASSERT_FALSE(SendRandom(ep.fd, "S", n, 21, &sent));
  ::shutdown(ep.fd, SHUT_WR);
  // The sink answers the SHA-256 and the count of what it read.
  unsigned char answer[40];
  size_t have = 0;
  while (have < sizeof answer) {
    ssize_t r = ::read(ep.fd, answer + have, sizeof answer - have);
    if (r <= 0) break;
    have += static_cast<size_t>(r);
  }
  ASSERT_EQ(have, sizeof answer) << "the sink did not answer";
  uint64_t count = 0;
  for (int i = 32; i < 40; ++i) count = (count << 8) | answer[i];
  static const char kHex[] = "0123456789abcdef";
  std::string digest;
  for (int i = 0; i < 32; ++i) {
    digest.push_back(kHex[answer[i] >> 4]);
    digest.push_back(kHex[answer[i] & 15]);
  }
  EXPECT_EQ(count, n);
  EXPECT_EQ(digest, sent.Hex());
  Error why = ep.Wait(LimitFor(n));
  EXPECT_FALSE(why) << why.Text();
}

// A connection lost after the local side has ended its half, while the relay
// still has data for it: the relay's remaining bytes must still arrive.
TEST_F(TunnelE2E, DropAfterLocalHalfCloseStillDeliversTheRest) {
  relay_->faults().drop_every = 64 * 1024;
  Endpoint ep(*relay_, "half-closed");
  ASSERT_FALSE(ep.dial_err) << ep.dial_err.Text();
  const uint64_t n = 2 * kMiB;
  Sha256 sent, received;
  std::thread writer([&] {
    (void)SendRandom(ep.fd, "E", n, 9, &sent);
    ::shutdown(ep.fd, SHUT_WR);  // end our half at once; the echo is still on its way
  });
  EXPECT_EQ(ReadExactly(ep.fd, n, &received), n);
  writer.join();
  EXPECT_EQ(received.Hex(), sent.Hex());
  Error why = ep.Wait(LimitFor(n));
  EXPECT_FALSE(why) << why.Text();
}

// The relay ends its half first (a source of 1 KiB) while the local side
// still uploads more than the 16 MiB flow-control window: the relay's
// acknowledgements after its end must still be read, or the upload stalls.
TEST_F(TunnelE2E, UploadAfterTheRelaysHalfCloseIsNotLimitedToTheWindow) {
  Endpoint ep(*relay_, "upload-after-end");
  ASSERT_FALSE(ep.dial_err) << ep.dial_err.Text();
  Sha256 sent;
  Error send_err;
  std::thread writer([&] {
    send_err = SendRandom(ep.fd, Seeded(1024, 5), 32 * kMiB, 6, &sent);
    ::shutdown(ep.fd, SHUT_WR);
  });
  Sha256 received;
  EXPECT_EQ(ReadExactly(ep.fd, 1024, &received), 1024u);
  Error why = ep.Wait(std::chrono::seconds(30));
  writer.join();
  EXPECT_FALSE(send_err) << send_err.Text();
  EXPECT_FALSE(why) << why.Text();
}

}  // namespace
}  // namespace ostra

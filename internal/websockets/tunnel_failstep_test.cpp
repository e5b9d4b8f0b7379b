// The tunnel under a relay that breaks the connection at step 1, 2, 3, ...
// of a session (a step is one message sent or received by the relay), in
// several ways; every run must deliver every byte exactly once and in order
// in both directions.
#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/websockets/tunnel_test_util.h"

namespace ostra::websockets {
namespace {

using namespace testing;
using websocket::testutil::TLSTestServer;

enum class Fault { kAbrupt, kCloseFrame, kShortMessage, kBogusAck, kRefusedRedials };

const char* FaultName(Fault f) {
  switch (f) {
    case Fault::kAbrupt: return "connection dropped";
    case Fault::kCloseFrame: return "close frame";
    case Fault::kShortMessage: return "3-byte message";
    case Fault::kBogusAck: return "acknowledgement beyond what was sent";
    case Fault::kRefusedRedials: return "connection dropped, next two dials refused";
  }
  return "";
}

// FaultRelay serves one tunnel session: it records the client's stream,
// sends its own, acknowledges what it got, resumes at "pos" and "ack" on each
// re-dial, and breaks the connection once, at step fault_step. It ends its
// half once all its bytes are out (and, when it is to end first, once the
// client's stream is complete), and repeats that end on every later
// connection.
class FaultRelay {
 public:
  FaultRelay(SSL_CTX* ctx, std::string to_client, size_t expect_from_client, bool relay_ends_first, Fault fault,
             int fault_step)
      : to_client_(std::move(to_client)),
        expect_(expect_from_client),
        relay_ends_first_(relay_ends_first),
        fault_(fault),
        fault_step_(fault_step) {
    server_ = std::make_unique<TLSTestServer>(ctx, [this](std::shared_ptr<websocket::Stream> s, int) { Handle(s); });
  }
  ~FaultRelay() { server_.reset(); }
  std::string URL() const { return server_->URL("/connect"); }

  // Results, read after the session.
  std::string Received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }
  // WaitReceived waits up to 10 s for the client's whole stream.
  bool WaitReceived() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return received_.size() >= expect_; });
  }
  bool Fired() {
    std::lock_guard<std::mutex> lock(mu_);
    return fired_;
  }
  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> lock(mu_);
    return errors_;
  }
  int Dials() const { return server_->Accepted(); }

 private:
  // CountStepLocked advances the step counter and arms the fault at its step,
  // unless the tunnel may already be ending: both halves have ended, or the
  // relay has ended its half before holding the client's whole stream (a
  // tunnel that has both ends closes at once, and bytes still in flight then
  // cannot be recovered by any re-dial).
  void CountStepLocked() {
    ++step_;
    bool ending = (client_done_ && relay_done_) || (relay_done_ && received_.size() < expect_);
    if (step_ == fault_step_ && !fired_ && !ending) {
      fired_ = true;
      fault_pending_ = true;
    }
  }

  void Handle(const std::shared_ptr<websocket::Stream>& s) {
    Result<Request> req = websocket::testutil::ReadRequest(*s);
    if (!req.ok()) return;
    std::map<std::string, std::string> q = Query(req.value().target);
    uint64_t my_gen;
    size_t skip = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (refuse_ > 0) {
        --refuse_;
        websocket::testutil::WriteAll(*s, "HTTP/1.1 500 Busy\r\nContent-Length: 0\r\n\r\n");
        return;
      }
      uint64_t pos = std::stoull(q["pos"]), ack = std::stoull(q["ack"]);
      if (q["sid"] != "S1" || q["ver"] != "2.0.9" || q["plt"].empty()) errors_.push_back("bad query " + req.value().target);
      if (pos > received_.size()) errors_.push_back(Sprintf("pos %d beyond the %d bytes received", pos, received_.size()));
      if (ack > to_client_.size()) errors_.push_back(Sprintf("ack %d beyond the %d bytes sent", ack, to_client_.size()));
      skip = received_.size() - std::min<uint64_t>(pos, received_.size());
      send_pos_ = std::min<uint64_t>(ack, to_client_.size());
      my_gen = ++gen_;
      ack_owed_ = false;
      cv_.notify_all();
    }
    websocket::testutil::Accept101(*s, req.value());
    auto ws = websocket::Conn::NewConn(s, true, 66560, 66560);
    bool dead = false;      // guarded by mu_
    bool ended_here = false;  // this connection carried the relay's end; guarded by mu_
    std::thread reader([&] {
      bool client_ended_here = false;
      for (;;) {
        websocket::NextReaderResult next = ws->NextReader();
        if (next.err) break;
        std::string msg;
        uint8_t buf[65536];
        websocket::IOResult r;
        do {
          r = next.reader->Read(buf, sizeof buf);
          msg.append(reinterpret_cast<const char*>(buf), r.n);
        } while (!r.err);
        if (r.err != websocket::ErrEOF) break;
        std::lock_guard<std::mutex> lock(mu_);
        if (my_gen != gen_) continue;  // an abandoned connection: the client sends it all again
        if (next.type != websocket::kBinaryMessage || msg.size() < 4) {
          errors_.push_back("bad message from the client");
          continue;
        }
        if (HeaderOf(msg) == 0xFFFFFFFF) {
          if (client_ended_here) errors_.push_back("second negative acknowledgement on one connection");
          client_ended_here = true;
          client_done_ = true;
        } else {
          if (client_ended_here && msg.size() > 4) errors_.push_back("data after the negative acknowledgement");
          size_t drop = std::min(skip, msg.size() - 4);
          skip -= drop;
          received_.append(msg, 4 + drop, std::string::npos);
          ack_owed_ = true;
        }
        CountStepLocked();
        cv_.notify_all();
      }
      std::lock_guard<std::mutex> lock(mu_);
      dead = true;
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    bool faulted = false;
    for (;;) {
      cv_.wait(lock, [&] {
        if (dead || my_gen != gen_ || fault_pending_) return true;
        if (faulted) return false;
        return send_pos_ < to_client_.size() || ack_owed_ || MayEndLocked(ended_here);
      });
      if (dead || my_gen != gen_) break;
      uint32_t header = static_cast<uint32_t>(received_.size() & 0xFFFFFF);
      if (fault_pending_) {
        fault_pending_ = false;
        faulted = true;
        lock.unlock();
        Inject(*s, *ws, header);
        lock.lock();
        continue;
      }
      std::string payload;
      if (send_pos_ < to_client_.size()) {
        payload = to_client_.substr(send_pos_, 16000);
        send_pos_ += payload.size();
      } else if (MayEndLocked(ended_here)) {
        relay_done_ = true;
        ended_here = true;
        header = 0xFFFFFFFF;
      }
      ack_owed_ = false;
      CountStepLocked();
      lock.unlock();
      Error err = RelayConnSend(*ws, header, payload);
      lock.lock();
      if (err) break;
    }
    lock.unlock();
    s->Close();
    reader.join();
  }

  // MayEndLocked: the relay's end is due on this connection.
  bool MayEndLocked(bool ended_here) const {
    return !ended_here && send_pos_ >= to_client_.size() && (!relay_ends_first_ || received_.size() >= expect_);
  }

  static Error RelayConnSend(websocket::Conn& ws, uint32_t header, const std::string& payload) {
    std::string msg(4, '\0');
    for (int i = 0; i < 4; ++i) msg[i] = static_cast<char>(header >> (24 - 8 * i));
    msg += payload;
    return ws.WriteMessage(websocket::kBinaryMessage, reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
  }

  void Inject(websocket::Stream& s, websocket::Conn& ws, uint32_t header) {
    switch (fault_) {
      case Fault::kAbrupt:
        s.Close();
        break;
      case Fault::kRefusedRedials: {
        std::lock_guard<std::mutex> lock(mu_);
        refuse_ = 2;
      }
        s.Close();
        break;
      case Fault::kCloseFrame:
        ws.WriteControl(websocket::kCloseMessage, websocket::testutil::CloseBody(1001),
                        std::chrono::system_clock::now() + std::chrono::seconds(1));
        break;
      case Fault::kShortMessage:
        ws.WriteMessage(websocket::kBinaryMessage, reinterpret_cast<const uint8_t*>("\x00\x00\x01"), 3);
        break;
      case Fault::kBogusAck:
        RelayConnSend(ws, (header + 0x7FFFFF) & 0xFFFFFF);
        break;
    }
  }
  static Error RelayConnSend(websocket::Conn& ws, uint32_t header) { return RelayConnSend(ws, header, ""); }

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  const std::string to_client_;
  const size_t expect_;   // bytes the client will send in all
  const bool relay_ends_first_;
  const Fault fault_;
  const int fault_step_;
  std::string received_;  // the client's stream so far
  uint64_t send_pos_ = 0; // next byte of to_client_ to send
  uint64_t gen_ = 0;      // current connection
  bool ack_owed_ = false;
  bool client_done_ = false, relay_done_ = false;
  int step_ = 0;
  bool fired_ = false, fault_pending_ = false;
  int refuse_ = 0;
  std::vector<std::string> errors_;
  std::unique_ptr<TLSTestServer> server_;
};

class TunnelFailStepTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = websocket::testutil::MakeTestCA().release();
    websocket::testutil::InstallWatchdog(240);
  }
  static websocket::testutil::TestCA* ca_;
};
websocket::testutil::TestCA* TunnelFailStepTest::ca_ = nullptr;

TEST_F(TunnelFailStepTest, EveryByteArrivesOnceAndInOrderWhateverStepBreaks) {
  const std::string up = Pattern(200000, 1);
  const std::string down = Pattern(150000, 2);
  FastClock clock;
  for (bool relay_first : {true, false}) {
  for (Fault fault : {Fault::kAbrupt, Fault::kCloseFrame, Fault::kShortMessage, Fault::kBogusAck,
                      Fault::kRefusedRedials}) {
    int step = 1;
    for (; step < 400; ++step) {
      SCOPED_TRACE(Sprintf("%s at step %d, %s half ends first", FaultName(fault), step, relay_first ? "relay" : "local"));
      FaultRelay relay(ca_->server_ctx, down, up.size(), relay_first, fault, step);
      TunnelOptions opts;
      opts.clock = &clock;
      opts.root_cas_pem = ca_->root_pem;
      opts.insecure = [] { return false; };
      auto tunnel = Tunnel::NewTunnel(logutil::DiscardLogger(), opts);
      ASSERT_FALSE(tunnel->Dial(relay.URL(), {}, "S1"));
      LocalEnd local;
      Running run(tunnel, local.pipe);
      std::thread writer([&] {
        local.WriteAll(up);
        if (!relay_first) local.CloseWrite();
      });
      std::string got = local.ReadAll();
      writer.join();
      if (relay_first) local.CloseWrite();
      ASSERT_TRUE(run.Wait()) << "tunnel did not end";
      EXPECT_FALSE(run.result) << run.result.Text();
      EXPECT_TRUE(relay.WaitReceived());
      EXPECT_TRUE(got == down) << "to the local side: " << got.size() << " of " << down.size() << " bytes";
      std::string received = relay.Received();
      EXPECT_TRUE(received == up) << "to the relay: " << received.size() << " of " << up.size() << " bytes";
      EXPECT_EQ(relay.Errors(), std::vector<std::string>{});
      if (::testing::Test::HasFailure() || !relay.Fired()) break;
    }
    std::printf("%s, %s half first: %d steps\n", FaultName(fault), relay_first ? "relay" : "local", step);
    EXPECT_GT(step, 5) << FaultName(fault) << ": the session has too few steps to be a useful test";
    if (::testing::Test::HasFailure()) return;
  }
  }
}

}  // namespace
}  // namespace ostra::websockets

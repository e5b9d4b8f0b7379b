// The TCP proxy in one process, driven through real RPC by the TUN-service
// stand-in: lifecycle, translations and ports, malformed parameters, the
// target broker and insecure mode through the RPC methods, connections that
// fail or stall, shutdown, and the connection to the TUN service with its
// re-dial rule. Every test ends with the proxy's tables empty.
#include "internal/tcpproxy/tcpproxy.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

#include "brokerapiclient/test_only_roots.h"
#include "internal/base/format.h"
#include "internal/config/values.h"
#include "internal/storage/stores.h"
#include "internal/zpxclient/zpxclient.h"
#include "tests/support/load_test.h"
#include "tests/support/process.h"
#include "tests/support/tun_standin.h"
#include "tools/devbroker/devbroker.h"

namespace ostra::tcpproxy {
namespace {

namespace api = ostra::brokerapiclient;
using ostra::testing::TUNStandIn;

class Lines final : public logutil::Writer {
 public:
  Error Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(bytes);
    if (getenv("TCPPROXY_TEST_VERBOSE")) (void)!::write(2, bytes.data(), bytes.size());
    return Error();
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  bool WaitFor(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (Text().find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  std::mutex mu_;  // guards text_
  std::string text_;
};

// readsEOF reports whether the peer closed fd within the limit (bytes are skipped).
bool readsEOF(int fd, int limit_ms = 20000) {
  char buf[256];
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return true;
  }
}

// countOf counts the occurrences of needle in text.
size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// breakListener shuts down this process's listening socket on ip:port, as a
// socket that breaks under the proxy: its accept then fails for good.
bool breakListener(const std::string& ip, uint16_t port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return false;
  bool done = false;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int listening = 0;
    socklen_t optlen = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) continue;
    if (ntohs(a.sin_port) != port) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    if (ip != text) continue;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0 || !listening) continue;
    done = ::shutdown(fd, SHUT_RDWR) == 0;
    break;
  }
  ::closedir(dir);
  return done;
}

class TCPProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("OSTRALINK_RUNTIME_DIR", (dir_.path() + "/run").c_str(), 1);
    setenv("LOCALAPPDATA", (dir_.path() + "/appdata").c_str(), 1);
    // Addresses of their own on loopback, so that tests running at once never meet.
    std::mt19937 g(std::random_device{}());
    int a = 1 + static_cast<int>(g() % 250), b = 1 + static_cast<int>(g() % 250);
    local_ip_ = Sprintf("127.%d.%d.2", a, b);
    client_ip_ = Sprintf("127.%d.%d.3", a, b);
    lines_ = std::make_shared<Lines>();
    logger_ = std::make_shared<logutil::Logger>(lines_, "", 0);
    auto standin = TUNStandIn::Start();
    ASSERT_TRUE(standin.ok()) << standin.error().Text();
    standin_ = std::move(*standin);
  }
  void TearDown() override {
    if (proxy_) {
      EXPECT_FALSE(proxy_->Close());
      EXPECT_TRUE(proxy_->WaitForTasks(std::chrono::seconds(40))) << "tasks still running";
      Tables t = proxy_->GetTables();
      EXPECT_EQ(t.conns, 0u);
      EXPECT_EQ(t.websockets, 0u);
    }
    proxy_.reset();
    standin_.reset();
    unsetenv(api::kTestOnlyBrokerCAFileEnv);
    unsetenv("SSL_CERT_FILE");
    config::ChangeInsecure(false);
  }

  // MakeProxy creates (and starts unless told not to) the proxy.
  void MakeProxy(uint16_t lo = 20000, uint16_t hi = 29999, bool start = true, Clock* clock = nullptr) {
    CoordinatorOptions o;
    o.clock = clock;
    o.storage_dir = storage_dir_.empty() ? dir_.path() + "/config" : storage_dir_;
    auto p = TCPProxy::New(local_ip_, client_ip_, lo, hi, logger_, "", &rpcutil::DefaultRPCSystem(), o);
    ASSERT_TRUE(p.ok());
    proxy_ = *p;
    if (!start) return;
    ASSERT_FALSE(proxy_->Start());
    ASSERT_FALSE(standin_->WaitForProxy());
    ASSERT_TRUE(lines_->WaitFor("Got addListenerMessage"));
  }
  // StartBroker runs a development broker whose "/get-relay" has the given fault.
  void StartBroker(const std::string& get_relay_fault) {
    devbroker::Options o;
    o.routes = {devbroker::ParseRoute("100.64.0.0/10=127.0.0.1:1").value()};
    o.get_relay_fault = devbroker::ParseFault(get_relay_fault).value();
    auto b = devbroker::Broker::Start(o, nullptr);
    ASSERT_TRUE(b.ok()) << b.error().Text();
    broker_ = std::move(*b);
    std::string ca = dir_.path() + "/ca.pem";
    std::ofstream(ca) << broker_->CACertPEM();
    setenv(api::kTestOnlyBrokerCAFileEnv, ca.c_str(), 1);
    setenv("SSL_CERT_FILE", ca.c_str(), 1);
  }
  Result<rpcutil::Message> Call(const std::string& method, const rpcutil::Message& m) {
    return standin_->Call(method, m);
  }
  rpcutil::Message Tuple(const std::string& src, int sport, const std::string& dst, int dport) {
    return {{"SrcIP", src}, {"SrcPort", std::to_string(sport)}, {"DstIP", dst}, {"DstPort", std::to_string(dport)}};
  }
  bool WaitTables(const std::function<bool(const Tables&)>& ok) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ok(proxy_->GetTables())) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  ostra::testing::TempDir dir_;
  std::string local_ip_, client_ip_, storage_dir_;
  std::shared_ptr<Lines> lines_;
  logutil::LoggerPtr logger_;
  std::unique_ptr<TUNStandIn> standin_;
  std::unique_ptr<devbroker::Broker> broker_;
  // The injected clock outlives the proxy that uses it (TearDown closes it).
  FakeClock clock_{std::chrono::system_clock::now()};
  std::shared_ptr<TCPProxy> proxy_;
};

TEST_F(TCPProxyTest, LifecycleErrorsAsDesigned) {
  MakeProxy(20000, 29999, /*start=*/false);
  EXPECT_EQ(proxy_->Wait().Text(), "proxy not started");
  EXPECT_FALSE(proxy_->Close());  // never started: closes the done signal
  EXPECT_NE(lines_->Text().find("Close(): never started"), std::string::npos);
  EXPECT_EQ(proxy_->Start().Text(), "proxy closed");
  EXPECT_EQ(proxy_->Start().Text(), "proxy already started");
  EXPECT_EQ(proxy_->Wait().Text(), "proxy closed");
  proxy_.reset();

  MakeProxy();
  EXPECT_EQ(proxy_->Start().Text(), "proxy already started");
  // Wait blocks until the proxy has finished (or, when it starts only after
  // the end, says so).
  std::atomic<bool> returned{false};
  std::thread runner([p = proxy_, &returned] {
    Error e = p->Wait();
    EXPECT_TRUE(!e || e.Text() == "proxy closed") << e.Text();
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load());
  EXPECT_FALSE(proxy_->Close());
  runner.join();
  EXPECT_TRUE(lines_->WaitFor("shuttingDown = true, len(co.listeners) = 0, len(co.conns) == 0"));
  EXPECT_FALSE(proxy_->Close());
  EXPECT_NE(lines_->Text().find("Close(): already closed"), std::string::npos);
  EXPECT_EQ(proxy_->Wait().Text(), "proxy closed");
  // Asked after the end: answered, never left waiting.
  EXPECT_EQ(proxy_->GetTargetBroker(), "");
  EXPECT_EQ(proxy_->GetTranslation(oltun::Conn{}).error().Text(), "proxy closed");
}

// Close answers once the loop has signalled its end, possibly before the
// loop's thread has let go of the coordinator: dropping the proxy right then
// must neither crash (a thread joining itself) nor leave the loop running.
TEST_F(TCPProxyTest, DroppingTheProxyRightAfterCloseIsSafe) {
  for (int i = 0; i < 30; ++i) {
    MakeProxy();
    EXPECT_FALSE(proxy_->Close());
    proxy_.reset();
  }
}

TEST_F(TCPProxyTest, TranslationsHandOutFreePortsOfTheVirtualClient) {
  MakeProxy(20000, 20002);
  auto first = Call("TCPProxy.GetTranslation", Tuple(local_ip_, 50000, "100.64.9.7", 22));
  ASSERT_TRUE(first.ok()) << first.error().Text();
  auto second = Call("TCPProxy.GetTranslation", Tuple(local_ip_, 50000, "100.64.9.7", 22));
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_EQ((*first)["SrcIP"], client_ip_);
  EXPECT_EQ((*first)["DstIP"], local_ip_);
  EXPECT_EQ((*first)["DstPort"], std::to_string(proxy_->GetTables().ostralinkPort));
  EXPECT_NE((*first)["SrcPort"], (*second)["SrcPort"]);
  EXPECT_TRUE(lines_->WaitFor("translating " + local_ip_ + ":50000 -> 100.64.9.7:22 to " + client_ip_));

  auto third = Call("TCPProxy.GetTranslation", Tuple(local_ip_, 50001, "100.64.9.7", 22));
  ASSERT_TRUE(third.ok());
  auto none = Call("TCPProxy.GetTranslation", Tuple(local_ip_, 50002, "100.64.9.7", 22));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "No available client ports");

  // A released port is the only free one, so the next translation gets it;
  // the translation that never got its connection goes with it.
  ASSERT_TRUE(Call("TCPProxy.ReleaseClientAddress", *second).ok());
  auto again = Call("TCPProxy.GetTranslation", Tuple(local_ip_, 50003, "100.64.9.7", 22));
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ((*again)["SrcPort"], (*second)["SrcPort"]);
  EXPECT_EQ(proxy_->GetTables().conns, 3u);

  for (auto* t : {&*first, &*third, &*again}) ASSERT_TRUE(Call("TCPProxy.ReleaseClientAddress", *t).ok());
  Tables t = proxy_->GetTables();
  EXPECT_EQ(t.clientPorts, 0u);
  EXPECT_EQ(t.conns, 0u);
}

TEST_F(TCPProxyTest, MalformedParametersAreRefusedAndTheProxyGoesOn) {
  MakeProxy();
  struct Case {
    std::string method;
    rpcutil::Message params;
    std::string want;  // a part of the error text
  } cases[] = {
      {"TCPProxy.GetTranslation", {}, "DstPort"},
      {"TCPProxy.GetTranslation", Tuple(local_ip_, 70000, "100.64.9.7", 22), "70000"},
      {"TCPProxy.GetTranslation", Tuple(local_ip_, 5, "100.64.9.7", -1), "-1"},
      {"TCPProxy.GetTranslation", Tuple("not-an-ip", 5, "100.64.9.7", 22), "not-an-ip"},
      {"TCPProxy.GetTranslation", Tuple(client_ip_, 5, "100.64.9.7", 22), "client source IP is not the local IP"},
      {"TCPProxy.ReleaseClientAddress", {{"SrcIP", "1.2.3.4"}}, "Port"},
      {"TCPProxy.AbortAuthentication", Tuple(local_ip_, 1, "100.64.9.7", 99999), "99999"},
      {"TCPProxy.SetTargetBroker", {{"TargetBroker", "http://broker.example"}}, "http"},
      {"TCPProxy.SetTargetBroker", {}, "error registering target broker for tcp proxy [TCPProxy]: target broker not in message"},
      {"TCPProxy.TempAllowInsecure", {{"Seconds", "301"}}, "maximum of 5 minutes (300 seconds) allowed"},
      // Counts whose nanoseconds do not fit in 64 bits, and one past any integer.
      {"TCPProxy.TempAllowInsecure", {{"Seconds", "18446744074"}}, "maximum of 5 minutes (300 seconds) allowed"},
      {"TCPProxy.TempAllowInsecure", {{"Seconds", "9223372037"}}, "maximum of 5 minutes (300 seconds) allowed"},
      {"TCPProxy.TempAllowInsecure", {{"Seconds", "+99999999999999999999"}}, "maximum of 5 minutes (300 seconds) allowed"},
      {"TCPProxy.NoSuchMethod", {}, "no handler for method \"TCPProxy.NoSuchMethod\""},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.params);
    ASSERT_FALSE(r.ok()) << c.method;
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << c.method << ": " << r.error().Text();
  }
  EXPECT_FALSE(config::Insecure());
  Tables t = proxy_->GetTables();
  EXPECT_EQ(t.clientPorts, 0u);
  EXPECT_EQ(t.conns, 0u);
  // Still serving.
  auto ok = Call("TCPProxy.GetTranslation", Tuple(local_ip_, 5, "100.64.9.7", 22));
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  ASSERT_TRUE(Call("TCPProxy.ReleaseClientAddress", *ok).ok());
}

TEST_F(TCPProxyTest, TargetBrokerThroughTheMethods) {
  MakeProxy();
  auto empty = Call("TCPProxy.GetTargetBroker", {});
  ASSERT_TRUE(empty.ok()) << empty.error().Text();
  EXPECT_EQ((*empty)["TargetBroker"], "");

  ASSERT_TRUE(Call("TCPProxy.SetTargetBroker", {{"TargetBroker", "ab://broker.example"}}).ok());
  EXPECT_TRUE(lines_->WaitFor("successfully set target broker"));
  auto stored = storage::GetABConfigStore(dir_.path() + "/config", nullptr).value().GetConfig("abconfig");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->type, "remoteBroker");
  EXPECT_EQ(stored->url, "https://broker.example");
  auto got = Call("TCPProxy.GetTargetBroker", {});
  EXPECT_EQ((*got)["TargetBroker"], "https://broker.example");

  // Another process changes the record: the proxy answers with it and uses it.
  ASSERT_FALSE(storage::GetABConfigStore(dir_.path() + "/config", nullptr)
                   .value()
                   .SetConfig("abconfig", "localBroker", "https://other.example:8443"));
  got = Call("TCPProxy.GetTargetBroker", {});
  EXPECT_EQ((*got)["TargetBroker"], "https://other.example:8443");
  EXPECT_TRUE(lines_->WaitFor("using the stored target broker"));

  ASSERT_TRUE(Call("TCPProxy.ClearTargetBroker", {}).ok());
  EXPECT_TRUE(lines_->WaitFor("successfully cleared target broker"));
  got = Call("TCPProxy.GetTargetBroker", {});
  EXPECT_EQ((*got)["TargetBroker"], "");
}

TEST_F(TCPProxyTest, AFailedStoreWriteIsReported) {
  // The store's directory lies under a regular file: no write can succeed.
  std::ofstream(dir_.path() + "/file") << "x";
  storage_dir_ = dir_.path() + "/file/config";
  MakeProxy();
  auto set = Call("TCPProxy.SetTargetBroker", {{"TargetBroker", "ab://broker.example"}});
  EXPECT_FALSE(set.ok());
  auto clear = Call("TCPProxy.ClearTargetBroker", {});
  EXPECT_FALSE(clear.ok());
  auto got = Call("TCPProxy.GetTargetBroker", {});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)["TargetBroker"], "");
  EXPECT_TRUE(lines_->WaitFor("error reading target broker from disk: "));
}

TEST_F(TCPProxyTest, TemporaryInsecureModeRunsOnTheClock) {
  FakeClock& clock = clock_;
  MakeProxy(20000, 29999, true, &clock);
  ASSERT_TRUE(Call("TCPProxy.TempAllowInsecure", {{"Seconds", "300"}}).ok());
  EXPECT_TRUE(config::Insecure());
  clock.Advance(std::chrono::seconds(299));
  EXPECT_TRUE(config::Insecure());
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(lines_->WaitFor("Certificate verification re-enabled"));
  EXPECT_FALSE(config::Insecure());
  // Logged as the front's operation.
  EXPECT_NE(lines_->Text().find("[tcp_proxy] Temporarily skipping certificate verification"), std::string::npos)
      << lines_->Text();
  EXPECT_EQ(lines_->Text().find("[tcp_coord] Temporarily skipping"), std::string::npos) << lines_->Text();
  // No number (or a negative one) counts as zero: off, and at once on again.
  for (const char* seconds : {"soon", "-5"}) {
    const std::string before = lines_->Text();
    ASSERT_TRUE(Call("TCPProxy.TempAllowInsecure", {{"Seconds", seconds}}).ok()) << seconds;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (countOf(lines_->Text(), "Certificate verification re-enabled") <=
               countOf(before, "Certificate verification re-enabled") &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const std::string after = lines_->Text();
    EXPECT_EQ(countOf(after, "Temporarily skipping certificate verification"),
              countOf(before, "Temporarily skipping certificate verification") + 1)
        << seconds;
    EXPECT_EQ(countOf(after, "Certificate verification re-enabled"),
              countOf(before, "Certificate verification re-enabled") + 1)
        << seconds;
    EXPECT_FALSE(config::Insecure()) << seconds;
  }
}

TEST_F(TCPProxyTest, TheShutdownMethodClosesThroughTheFront) {
  MakeProxy();
  // The answer may be lost with the connection that the closing proxy ends.
  (void)Call("TCPProxy.Shutdown", {});
  EXPECT_TRUE(lines_->WaitFor("Coordinator finished"));
  EXPECT_NE(lines_->Text().find("[tcp_proxy] Close()"), std::string::npos) << lines_->Text();
  EXPECT_EQ(proxy_->Wait().Text(), "proxy closed");
}

// Each round runs a set and a get at once; afterwards the broker in use must
// be the stored one. A get whose store read was queued before the set must
// not bring the replaced broker back in memory only.
TEST_F(TCPProxyTest, ConcurrentGetsAndSetsKeepMemoryAndStoreInStep) {
  MakeProxy();
  for (int i = 0; i < 60; ++i) {
    const std::string url = Sprintf("https://b%d.example", i);
    std::thread setter([&] { EXPECT_FALSE(proxy_->SetTargetBroker(broker::kLocalBroker, url)); });
    std::thread getter([&] { (void)proxy_->GetTargetBroker(); });
    setter.join();
    getter.join();
    // A store task queued after both: what the get posted is in the queue
    // before the tables request.
    (void)proxy_->GetBrokerPrivateKeysFromCoordinator();
    auto stored = storage::GetABConfigStore(dir_.path() + "/config", nullptr).value().GetConfig("abconfig");
    ASSERT_TRUE(stored.ok());
    ASSERT_EQ(stored->url, url);
    ASSERT_EQ(proxy_->GetTables().brokerURL, url) << "round " << i;
  }
}

// A close that arrives while the listener is being bound must close that
// listener too, or its accept task never ends.
TEST_F(TCPProxyTest, ACloseWhileStartingLeavesNoTaskBehind) {
  for (int i = 0; i < 40; ++i) {
    MakeProxy(20000, 29999, /*start=*/false);
    ASSERT_FALSE(proxy_->Start());
    EXPECT_FALSE(proxy_->Close());
    ASSERT_TRUE(proxy_->WaitForTasks(std::chrono::seconds(5))) << "round " << i << ": tasks still running";
    proxy_.reset();
  }
}

TEST_F(TCPProxyTest, LookupsEndedByTheShutdownAreNotReportedToTheHealthAgent) {
  std::mutex mu;
  std::vector<int> codes;
  auto previous = zpxclient::SetSendErrorCode([&](zpxclient::ErrorCode code, const logutil::LoggerPtr&) {
    std::lock_guard<std::mutex> lock(mu);
    codes.push_back(static_cast<int>(code));
    return Error();
  });
  struct Restore {
    zpxclient::Sender previous;
    ~Restore() { zpxclient::SetSendErrorCode(previous); }
  } restore{previous};

  // A genuine failure is reported: no broker answers the route.
  MakeProxy();
  auto failed = standin_->Divert(local_ip_, "100.64.9.7", 22);
  ASSERT_TRUE(failed.ok()) << failed.error().Text();
  EXPECT_TRUE(readsEOF(failed->fd));
  ::close(failed->fd);
  EXPECT_TRUE(WaitTables([](const Tables& t) { return t.conns == 0; }));
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(codes, std::vector<int>{static_cast<int>(zpxclient::RelayLookupErrorCode)});
    codes.clear();
  }

  // Lookups that the shutdown cancels are not failures of the relay lookup.
  StartBroker("stall");
  ASSERT_FALSE(proxy_->SetTargetBroker(broker::kLocalBroker, "https://" + broker_->Address()));
  std::vector<TUNStandIn::Diverted> held;
  for (int i = 0; i < 3; ++i) {
    auto d = standin_->Divert(local_ip_, "100.64.9.7", 22);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    held.push_back(*d);
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (broker_->Stalled() < 3 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(broker_->Stalled(), 3);
  EXPECT_FALSE(proxy_->Close());
  EXPECT_TRUE(proxy_->WaitForTasks(std::chrono::seconds(20)));
  for (auto& d : held) ::close(d.fd);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_TRUE(codes.empty()) << "reported " << codes.size() << " codes, the first " << codes.front();
}

// After the listener is bound again on another port, a release of a port
// handed out before must still free the translation made under the old port.
TEST_F(TCPProxyTest, ReleasesFindTranslationsMadeBeforeTheListenerMoved) {
  MakeProxy();
  auto early = Call("TCPProxy.GetTranslation", Tuple(local_ip_, 40000, "100.64.9.7", 22));
  ASSERT_TRUE(early.ok()) << early.error().Text();
  const uint16_t old_port = proxy_->GetTables().ostralinkPort;
  ASSERT_TRUE(breakListener(local_ip_, old_port));
  ASSERT_TRUE(lines_->WaitFor("the listener closed outside a shutdown; binding it again"));
  ASSERT_TRUE(WaitTables([&](const Tables& t) { return t.listeners == 1 && t.ostralinkPort != 0; }));
  if (proxy_->GetTables().ostralinkPort == old_port) GTEST_SKIP() << "the system gave the same port again";
  EXPECT_EQ(proxy_->GetTables().conns, 1u);
  ASSERT_TRUE(Call("TCPProxy.ReleaseClientAddress", *early).ok());
  Tables t = proxy_->GetTables();
  EXPECT_EQ(t.clientPorts, 0u);
  EXPECT_EQ(t.conns, 0u);
}

TEST_F(TCPProxyTest, ConnectionsThatCannotBeServedAreClosedAndForgotten) {
  MakeProxy();
  // Not translated by this proxy: closed at once.
  int direct = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  ::inet_pton(AF_INET, local_ip_.c_str(), &to.sin_addr);
  to.sin_port = htons(proxy_->GetTables().ostralinkPort);
  ASSERT_EQ(::connect(direct, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  EXPECT_TRUE(readsEOF(direct));
  ::close(direct);
  EXPECT_TRUE(lines_->WaitFor("unknown connection received: "));

  // No broker registered: the lookup fails and the program sees its connection closed.
  auto d = standin_->Divert(local_ip_, "100.64.9.7", 22);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_TRUE(readsEOF(d->fd));
  ::close(d->fd);
  EXPECT_TRUE(lines_->WaitFor("received a nil response brokerclient Route"));
  EXPECT_TRUE(WaitTables([](const Tables& t) { return t.conns == 0; }));
  ASSERT_FALSE(standin_->Release(d->translated));
  EXPECT_EQ(proxy_->GetTables().clientPorts, 0u);
}

TEST_F(TCPProxyTest, ARemoteBrokerWithABrokenKeyClosesOnlyThatConnection) {
  auto keys = storage::GetPrivateKeyConfigStore(dir_.path() + "/config", nullptr, RealClock());
  ASSERT_TRUE(keys.ok());
  broker::BrokerPrivateKeyEntry bad{"OA1234567890ABCDEFGH", "-----BEGIN PRIVATE KEY-----\nnot a key\n", "kid",
                                    std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                            .count() +
                                        3600,
                                    ""};
  ASSERT_FALSE(keys->AddBrokerPrivateKeyEntry("keys", bad));
  MakeProxy();
  ASSERT_FALSE(proxy_->SetTargetBroker(broker::kRemoteBroker, "https://broker.example"));
  auto d = standin_->Divert(local_ip_, "100.64.9.7", 22);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_TRUE(readsEOF(d->fd));
  ::close(d->fd);
  EXPECT_TRUE(lines_->WaitFor("error getting JWT bundle"));
  EXPECT_TRUE(WaitTables([](const Tables& t) { return t.conns == 0; }));
}

TEST_F(TCPProxyTest, ShutdownEndsStalledLookupsAndWaitsForEveryConnection) {
  StartBroker("stall");
  MakeProxy();
  ASSERT_FALSE(proxy_->SetTargetBroker(broker::kLocalBroker, "https://" + broker_->Address()));
  std::vector<TUNStandIn::Diverted> held;
  for (int i = 0; i < 4; ++i) {
    auto d = standin_->Divert(local_ip_, "100.64.9.7", 22);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    held.push_back(*d);
  }
  // One more translation whose connection never arrives.
  ASSERT_TRUE(Call("TCPProxy.GetTranslation", Tuple(local_ip_, 9, "100.64.9.7", 22)).ok());
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (broker_->Stalled() < 4 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(broker_->Stalled(), 4);
  EXPECT_EQ(proxy_->GetTables().conns, 5u);

  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(proxy_->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  for (auto& d : held) {
    EXPECT_TRUE(readsEOF(d.fd));
    ::close(d.fd);
  }
  EXPECT_EQ(proxy_->Wait().Text(), "proxy closed");
  Tables t = proxy_->GetTables();
  EXPECT_EQ(t.conns, 0u);
  EXPECT_TRUE(lines_->WaitFor("Closing a connection"));
}

TEST_F(TCPProxyTest, ALostTUNServiceFreesItsPortsAndIsDialledAgainOnTheClock) {
  FakeClock& clock = clock_;
  MakeProxy(20000, 29999, true, &clock);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Call("TCPProxy.GetTranslation", Tuple(local_ip_, 100 + i, "100.64.9.7", 22)).ok());
  }
  EXPECT_EQ(proxy_->GetTables().clientPorts, 3u);
  standin_->DropProxy();
  // The service that would have released the ports is gone: they are freed.
  EXPECT_TRUE(WaitTables([](const Tables& t) { return t.clientPorts == 0 && t.conns == 0; }));
  // The connection lasted less than 15 s: the next dial waits for the rest.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(standin_->Connections(), 1);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (standin_->Connections() < 2 && std::chrono::steady_clock::now() < end) {
    clock.Advance(std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(standin_->Connections(), 2);
  EXPECT_TRUE(lines_->WaitFor("Got oltunRPCConnectionLost"));
}

TEST_F(TCPProxyTest, AReleasedPortOfALiveConnectionIsOccupiedAndNotReserved) {
  StartBroker("stall");
  MakeProxy(20000, 20000);  // a single virtual client port
  ASSERT_FALSE(proxy_->SetTargetBroker(broker::kLocalBroker, "https://" + broker_->Address()));
  auto d = standin_->Divert(local_ip_, "100.64.9.7", 22);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (broker_->Stalled() < 1 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The port is released while its connection still runs: the port is free,
  // the connection goes on, and the next translation meets the live one.
  ASSERT_FALSE(standin_->Release(d->translated));
  EXPECT_EQ(proxy_->GetTables().clientPorts, 0u);
  EXPECT_EQ(proxy_->GetTables().conns, 1u);
  auto again = Call("TCPProxy.GetTranslation", Tuple(local_ip_, 7, "100.64.9.8", 22));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), "PortNum is occupied: " + d->translated.String());
  EXPECT_EQ(proxy_->GetTables().clientPorts, 0u);  // the reservation was undone
  ::close(d->fd);
}

// DescriptorsExhausted keeps this process's descriptor table full (under a
// soft limit lowered just above the descriptors in use) so that accept fails
// with EMFILE: a thread of its own takes every descriptor another thread
// closes. Held() counts the descriptors it holds. The destructor gives
// everything back.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
      while (dirent* e = ::readdir(dir)) highest = std::max(highest, std::atoi(e->d_name));
      ::closedir(dir);
    }
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest + 8);
    ::setrlimit(RLIMIT_NOFILE, &low);
    fill();
    filler_ = std::thread([this] {
      while (!stop_.load()) {
        fill();
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  }
  ~DescriptorsExhausted() {
    stop_.store(true);
    filler_.join();
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool Full() const { return full_.load(); }
  size_t Held() const { return count_.load(); }

 private:
  void fill() {
    int fd;
    while ((fd = ::dup(0)) >= 0) {
      held_.push_back(fd);
      count_.store(held_.size());
    }
    if (errno == EMFILE) full_.store(true);
  }
  rlimit saved_{};
  std::vector<int> held_;  // owned by the filling thread once it runs
  std::atomic<size_t> count_{0};
  std::atomic<bool> full_{false}, stop_{false};
  std::thread filler_;
};

// The accept loop itself, out of descriptors: it keeps the listener, waits
// 5 ms, 10 ms, 20 ms (on the proxy's clock) between tries, takes the waiting
// connection once descriptors are free again, and after that success starts
// again from 5 ms.
//
// Linux reserves a descriptor for a blocked accept before it waits, so the
// first connection after the table fills is still taken; the accept right
// after it fails while that connection is open. Its descriptor, closed by
// the proxy (an untranslated connection), goes to the filler.
TEST_F(TCPProxyTest, AcceptLoopBacksOffWhileOutOfDescriptorsAndRecovers) {
  if (ostra::testing::kUndefinedSanitizerBuild) {
    GTEST_SKIP() << "UBSan checks a virtual call by probing memory through a pipe, which a full descriptor "
                    "table makes fail: runs in the plain and TSan builds";
  }
  MakeProxy(20000, 29999, true, &clock_);
  const size_t idle_timers = clock_.PendingTimers();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  ::inet_pton(AF_INET, local_ip_.c_str(), &to.sin_addr);
  to.sin_port = htons(proxy_->GetTables().ostralinkPort);
  auto waitUntil = [](const std::function<bool()>& ok, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!ok()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  };
  auto lines = [&](const std::string& needle) { return countOf(lines_->Text(), needle); };
  auto retries = [&](int ms) { return lines(Sprintf("; retrying in %dms\n", ms)); };
  // sleeping waits until the loop waits on the clock, every descriptor taken.
  auto sleeping = [&](const DescriptorsExhausted& full, size_t held) {
    return waitUntil([&] { return clock_.PendingTimers() > idle_timers && full.Held() >= held; });
  };

  for (int round = 1; round <= 2; ++round) {
    const size_t taken = lines("unknown connection received: ");
    // Sockets first: the filled table has no room for them.
    std::vector<int> clients;
    for (int i = 0; i < 8; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    size_t used = 0;
    {
      DescriptorsExhausted full;
      ASSERT_TRUE(full.Full());
      const size_t held = full.Held();
      // Until the loop backs off: the one connection taken on the reserved
      // descriptor comes back to the filler.
      while (retries(5) < static_cast<size_t>(round) && used < clients.size()) {
        ASSERT_EQ(::connect(clients[used++], reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        waitUntil([&] { return retries(5) >= static_cast<size_t>(round); }, std::chrono::seconds(2));
      }
      ASSERT_EQ(retries(5), static_cast<size_t>(round)) << lines_->Text();
      ASSERT_TRUE(waitUntil([&] { return lines("unknown connection received: ") == taken + used; }));
      ASSERT_TRUE(sleeping(full, held + 1));
      if (round == 1) {
        clock_.Advance(std::chrono::milliseconds(5));
        ASSERT_TRUE(waitUntil([&] { return retries(10) == 1; })) << lines_->Text();
        ASSERT_TRUE(sleeping(full, held + 1));
        clock_.Advance(std::chrono::milliseconds(10));
        ASSERT_TRUE(waitUntil([&] { return retries(20) == 1; })) << lines_->Text();
        ASSERT_TRUE(sleeping(full, held + 1));
      }
      // The table frees up; the loop tries again when its wait ends.
      if (used < clients.size() && round == 1) {
        ASSERT_EQ(::connect(clients[used++], reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
      }
    }
    clock_.Advance(std::chrono::milliseconds(round == 1 ? 20 : 5));
    // Every connection was taken at last (and closed: this proxy never
    // translated any).
    if (round == 1) {
      ASSERT_TRUE(waitUntil([&] { return lines("unknown connection received: ") == taken + used; }))
          << lines_->Text();
    }
    for (int fd : clients) ::close(fd);
  }
  const std::string text = lines_->Text();
  const std::string error =
      Sprintf("accept error: accept tcp %s:%d: too many open files", local_ip_, proxy_->GetTables().ostralinkPort);
  EXPECT_NE(text.find(error), std::string::npos) << text;
  EXPECT_EQ(retries(40), 0u);  // the success reset the delay
  EXPECT_EQ(proxy_->GetTables().listeners, 1u);
}

TEST(AcceptBackOff, DoublesFromFiveMillisecondsUpToOneSecond) {
  using ms = std::chrono::milliseconds;
  ms d{0};
  std::vector<int64_t> seen;
  for (int i = 0; i < 10; ++i) seen.push_back((d = NextAcceptDelay(d)).count());
  EXPECT_EQ(seen, (std::vector<int64_t>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
  EXPECT_EQ(NextAcceptDelay(ms{0}).count(), 5);  // after a success
  for (int e : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EINTR}) EXPECT_TRUE(TemporaryAcceptError(e)) << e;
  for (int e : {EBADF, EINVAL, ENOTSOCK}) EXPECT_FALSE(TemporaryAcceptError(e)) << e;
}

}  // namespace
}  // namespace ostra::tcpproxy

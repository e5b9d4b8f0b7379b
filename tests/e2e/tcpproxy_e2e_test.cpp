// The TCP proxy as a real process (ostralink -tcp) against the TUN-service
// stand-in, the development broker and the development relay: diverted
// connections carry their bytes intact through relay drops after one
// browser login per relay, remote-broker routes are signed and carry one
// token per stored key, and every way of ending (SIGTERM, the stop event,
// a second proxy of the same user) behaves as designed.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "brokerapiclient/test_only_roots.h"
#include "internal/shutdown/stopevent.h"
#include "internal/storage/stores.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/tun_standin.h"
#include "tools/devbroker/devbroker.h"

namespace ostra::e2e {
namespace {

using testing::TUNStandIn;

std::string sha256(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

// echoThrough writes `data` into fd from one thread while reading the echo
// in this one; returns what came back (until the peer's end or the limit).
std::string echoThrough(int fd, const std::string& data) {
  std::thread writer([fd, &data] {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t w = ::send(fd, data.data() + off, std::min<size_t>(64 * 1024, data.size() - off), MSG_NOSIGNAL);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::string got;
  char buf[65536];
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  writer.join();
  return got;
}

bool readsEOF(int fd, int limit_ms = 30000) {
  char buf[4096];
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    if (::read(fd, buf, sizeof buf) <= 0) return true;
  }
  return false;
}

class TCPProxyE2E : public RelayFixture {
 protected:
  void SetUp() override {
    RelayFixture::SetUp();
    std::mt19937 g(std::random_device{}());
    int a = 1 + static_cast<int>(g() % 250), b = 1 + static_cast<int>(g() % 250);
    local_ip = "127." + std::to_string(a) + "." + std::to_string(b) + ".2";
    client_ip = "127." + std::to_string(a) + "." + std::to_string(b) + ".3";
    // The stand-in listens where the proxy dials: this process's runtime directory.
    setenv("OSTRALINK_RUNTIME_DIR", (dir->path() + "/run").c_str(), 1);
    auto s = TUNStandIn::Start();
    ASSERT_TRUE(s.ok()) << s.error().Text();
    standin = std::move(*s);
  }
  void TearDown() override {
    if (proxy) {
      int status = proxy->Stop();
      EXPECT_EQ(status, 0) << proxy->Err() << ProxyLog();
    }
    standin.reset();
    broker.reset();
    RelayFixture::TearDown();
  }

  // StartBroker runs the development broker; the route names the relay.
  void StartBroker(std::vector<devbroker::KnownKey> keys = {}) {
    devbroker::Options o;
    o.routes = {devbroker::ParseRoute("100.64.0.0/10=" + relay_address).value()};
    auto b = devbroker::Broker::Start(o, nullptr, std::move(keys));
    ASSERT_TRUE(b.ok()) << b.error().Text();
    broker = std::move(*b);
    // Clients trust the relay's and the broker's throw-away authorities.
    trust_file = dir->path() + "/trust.pem";
    std::ifstream relay_ca(ca_file);
    std::ofstream(trust_file) << relay_ca.rdbuf() << broker->CACertPEM();
  }
  void StartProxy(std::vector<std::string> extra = {}) {
    testing::ProcessOptions o = Options();
    o.env["SSL_CERT_FILE"] = trust_file.empty() ? ca_file : trust_file;
    o.env[brokerapiclient::kTestOnlyBrokerCAFileEnv] = trust_file;
    o.env["OSTRALINK_TEST_ONLY_TCP_PROXY_ADDRESSES"] = local_ip + "," + client_ip + ",20000-60000";
    o.env["OSTRALINK_TEST_ONLY_CONFIG_SERVER_PORTS"] = "0-0";
    std::vector<std::string> args = {OSTRALINK_BIN, "-tcp", "-browser", browser, "-logDir", dir->path() + "/logs"};
    args.insert(args.end(), extra.begin(), extra.end());
    proxy = std::make_unique<testing::BackgroundProcess>(args, o);
    ASSERT_FALSE(standin->WaitForProxy()) << proxy->Err();
  }
  void Register(const std::string& target) {
    auto r = standin->Call("TCPProxy.SetTargetBroker", {{"TargetBroker", target}});
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
  std::string ProxyLog() {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir->path() + "/logs", ec)) {
      std::ifstream in(e.path());
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }
  size_t CountLog(const std::string& needle) {
    const std::string log = ProxyLog();
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }
  bool WaitForCount(const std::string& needle, size_t count, int limit_ms = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (CountLog(needle) < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  bool WaitForLog(const std::string& needle, int limit_ms = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (ProxyLog().find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::string local_ip, client_ip, trust_file;
  std::unique_ptr<TUNStandIn> standin;
  std::unique_ptr<devbroker::Broker> broker;
  std::unique_ptr<testing::BackgroundProcess> proxy;
};

// exitsWithin reports whether the process ends within the limit, leaving it
// to be reaped by its owner.
bool exitsWithin(int pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

TEST_F(TCPProxyE2E, DivertedConnectionsArriveWholeAfterOneLoginPerRelay) {
  // The relay cuts its WebSocket connections every MiB; the tunnel resumes.
  StartRelay({"--allow", "100.64.9.7:22=127.0.0.1:" + std::to_string(echo->port()), "--drop-every", "1048576"});
  StartBroker();
  StartProxy();
  Register("https://" + broker->Address());

  constexpr int kConnections = 6;
  std::vector<TUNStandIn::Diverted> diverted;
  for (int i = 0; i < kConnections; ++i) {
    auto d = standin->Divert(local_ip, "100.64.9.7", 22);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    diverted.push_back(*d);
  }
  std::vector<std::string> sent(kConnections), got(kConnections);
  std::vector<std::thread> movers;
  for (int i = 0; i < kConnections; ++i) {
    sent[i] = randomBytes(3 * 1024 * 1024 + 4321 * i, 7 + i);
    movers.emplace_back([&, i] { got[i] = echoThrough(diverted[i].fd, sent[i]); });
  }
  for (auto& t : movers) t.join();
  for (int i = 0; i < kConnections; ++i) {
    EXPECT_EQ(got[i].size(), sent[i].size()) << "connection " << i;
    EXPECT_TRUE(sha256(got[i]) == sha256(sent[i])) << "connection " << i;
    ::close(diverted[i].fd);
    EXPECT_FALSE(standin->Release(diverted[i].translated));
  }
  // Any number of connections at once: one browser login for the relay.
  EXPECT_EQ(BrowserOpens(), 1);
  EXPECT_GT(RelayStatus("drops"), 0) << "the relay never dropped a connection";
  auto log = broker->Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().endpoint, "get-relay");
  EXPECT_FALSE(log.back().had_jwt);  // a local broker gets no token
  EXPECT_EQ(log.back().form, "ip=100.64.9.7&port=22");

  // SIGTERM ends the proxy with status 0 once its connections have closed.
  EXPECT_EQ(proxy->Stop(), 0) << ProxyLog();
  proxy.reset();
  EXPECT_NE(ProxyLog().find("Received a stop signal"), std::string::npos);
  EXPECT_NE(ProxyLog().find("Coordinator finished"), std::string::npos);
}

TEST_F(TCPProxyE2E, RemoteBrokerRoutesAreSignedAndCarryOneTokenPerKey) {
  StartRelay({"--allow", "100.64.9.7:22=127.0.0.1:" + std::to_string(echo->port())});
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  auto k1 = devbroker::NewKeyEntry("OA1234567890ABCDEFGH", now).value();
  auto k2 = devbroker::NewKeyEntry("SA0000000000ZYXWVUTS", now).value();
  StartBroker({devbroker::KnownKeyFromEntry(k1).value(), devbroker::KnownKeyFromEntry(k2).value()});
  auto keys = storage::GetPrivateKeyConfigStore(dir->path() + "/appdata/.ostralink/config", nullptr, RealClock());
  ASSERT_TRUE(keys.ok());
  ASSERT_FALSE(keys->AddBrokerPrivateKeyEntry("keys", k1));
  ASSERT_FALSE(keys->AddBrokerPrivateKeyEntry("keys", k2));
  StartProxy();
  Register("ab://" + broker->Address());

  auto d = standin->Divert(local_ip, "100.64.9.7", 22);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  std::string data = randomBytes(256 * 1024, 3);
  EXPECT_TRUE(echoThrough(d->fd, data) == data);
  ::close(d->fd);
  auto log = broker->Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].endpoint, "route");
  EXPECT_EQ(log[0].refusal, "");
  EXPECT_EQ(log[0].token_akeys, (std::vector<std::string>{k1.Akey, k2.Akey}));
  EXPECT_EQ(log[1].endpoint, "get-relay");
  EXPECT_EQ(log[1].refusal, "");
  EXPECT_TRUE(log[1].had_jwt);
  // No token reaches the log.
  EXPECT_EQ(ProxyLog().find("jwt="), std::string::npos);
}

TEST_F(TCPProxyE2E, TheStopEventEndsTheProxyWithLiveTunnels) {
  if (::geteuid() != 0) GTEST_SKIP() << "the stop event belongs to root; CI runs this as root";
  StartRelay({"--allow", "100.64.9.7:22=127.0.0.1:" + std::to_string(echo->port())});
  StartBroker();
  ASSERT_FALSE(shutdown::CreateStopEvent({dir->path() + "/run/tcp-shutdown.event", 0, ""}));
  StartProxy();
  Register("https://" + broker->Address());
  auto d = standin->Divert(local_ip, "100.64.9.7", 22);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  std::string data = randomBytes(64 * 1024, 5);
  ASSERT_EQ(::send(d->fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
  // The tunnel is live once the echo is back.
  std::string back(data.size(), '\0');
  size_t got = 0;
  while (got < back.size()) {
    ssize_t n = ::read(d->fd, back.data() + got, back.size() - got);
    ASSERT_GT(n, 0) << "the echo did not come back";
    got += static_cast<size_t>(n);
  }
  ASSERT_TRUE(back == data);
  // The TUN service goes away: the proxy notices, and the live tunnel goes on.
  standin->DropProxy();
  ASSERT_TRUE(WaitForLog("Got oltunRPCConnectionClosed"));
  ASSERT_EQ(::send(d->fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
  for (got = 0; got < back.size();) {
    ssize_t n = ::read(d->fd, back.data() + got, back.size() - got);
    ASSERT_GT(n, 0) << "the echo did not come back after the TUN service went away";
    got += static_cast<size_t>(n);
  }
  ASSERT_TRUE(back == data);

  auto stop = Ostralink({"-stoptcp"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "Shutting down Ostralink TCP Proxy\n");
  EXPECT_TRUE(readsEOF(d->fd)) << "the diverted connection was not closed";
  ::close(d->fd);
  EXPECT_TRUE(WaitForLog("Received shutdown event"));
  EXPECT_TRUE(WaitForLog("Closing a connection"));
  EXPECT_TRUE(WaitForLog("Coordinator finished"));
  EXPECT_EQ(proxy->Stop(), 0);
  proxy.reset();
}

TEST_F(TCPProxyE2E, ASecondProxyOfTheSameUserStopsWithAClearMessage) {
  StartRelay();
  StartProxy();
  testing::ProcessOptions o = Options();
  o.env["OSTRALINK_TEST_ONLY_TCP_PROXY_ADDRESSES"] = local_ip + "," + client_ip + ",20000-60000";
  o.env["OSTRALINK_TEST_ONLY_CONFIG_SERVER_PORTS"] = "0-0";
  auto second = testing::RunProcess({OSTRALINK_BIN, "-tcp"}, o);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("another TCP proxy of this user is already running"), std::string::npos) << second.err;
  // A bad test-only setting is named in the error.
  o.env["OSTRALINK_TEST_ONLY_TCP_PROXY_ADDRESSES"] = "127.0.0.2,nope,1-2";
  auto bad = testing::RunProcess({OSTRALINK_BIN, "-tcp"}, o);
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("invalid OSTRALINK_TEST_ONLY_TCP_PROXY_ADDRESSES"), std::string::npos) << bad.err;
}

TEST_F(TCPProxyE2E, ARefusedDestinationEndsOnlyItsConnection) {
  StartRelay({"--allow", "100.64.9.7:22=127.0.0.1:" + std::to_string(echo->port())});
  StartBroker();
  StartProxy();
  Register("https://" + broker->Address());
  // The relay refuses this destination: the program sees its connection end.
  auto refused = standin->Divert(local_ip, "100.64.9.8", 22);
  ASSERT_TRUE(refused.ok()) << refused.error().Text();
  EXPECT_TRUE(readsEOF(refused->fd));
  ::close(refused->fd);
  EXPECT_TRUE(WaitForLog("connection ended: "));
  // The proxy goes on serving the next one.
  auto ok = standin->Divert(local_ip, "100.64.9.7", 22);
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  std::string data = randomBytes(32 * 1024, 9);
  EXPECT_TRUE(echoThrough(ok->fd, data) == data);
  ::close(ok->fd);
  EXPECT_FALSE(standin->Release(refused->translated));
  EXPECT_FALSE(standin->Release(ok->translated));
}

TEST_F(TCPProxyE2E, AnAbortedLoginEndsOnlyItsConnection) {
  // Logins wait for a "Sign in" that never comes: the browser does nothing.
  StartRelay({"--allow", "100.64.9.7:22=127.0.0.1:" + std::to_string(echo->port())}, /*auto_approve=*/false);
  StartBroker();
  std::ofstream(browser) << "#!/bin/sh\necho \"$1\" >> \"$(dirname \"$0\")/browser-opens\"\necho ok >> \"$(dirname \"$0\")/browser-results\"\n";
  StartProxy();
  Register("https://" + broker->Address());
  auto d = standin->Divert(local_ip, "100.64.9.7", 22);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  ASSERT_TRUE(WaitForLog("Opening browser to"));
  // The client program gives up; the TUN service tells the proxy.
  ::close(d->fd);
  ASSERT_FALSE(standin->Abort(d->translated));
  EXPECT_TRUE(WaitForLog("Aborting authentication"));
  EXPECT_TRUE(WaitForLog("Got reply with relay"));
  EXPECT_FALSE(standin->Release(d->translated));
  EXPECT_EQ(proxy->Stop(), 0) << ProxyLog();
  proxy.reset();
}

// A relay that accepts and then answers nothing holds the relay session
// request for ever: SIGTERM must still end the proxy within its bound, and a
// second signal at once.
TEST_F(TCPProxyE2E, AStalledRelayCannotHoldTheProxyPastItsStop) {
  StartRelay({"--allow", "100.64.9.7:22=127.0.0.1:" + std::to_string(echo->port())});
  StartBroker();
  for (int second_signal : {0, SIGINT}) {
    SCOPED_TRACE(second_signal ? "with a second signal" : "one signal");
    // A fresh TUN service for each proxy.
    standin.reset();
    auto fresh = TUNStandIn::Start();
    ASSERT_TRUE(fresh.ok()) << fresh.error().Text();
    standin = std::move(*fresh);
    StartProxy();
    Register("https://" + broker->Address());
    // One connection through the relay first, so that the login is done.
    auto warm = standin->Divert(local_ip, "100.64.9.7", 22);
    ASSERT_TRUE(warm.ok()) << warm.error().Text();
    std::string data = randomBytes(4096, 11);
    ASSERT_TRUE(echoThrough(warm->fd, data) == data);
    ::close(warm->fd);
    EXPECT_FALSE(standin->Release(warm->translated));

    const size_t replies = CountLog("Got reply with relay. Relay = ");
    const size_t stops = CountLog("Received a stop signal");
    ASSERT_EQ(::kill(relay->pid(), SIGSTOP), 0);
    auto d = standin->Divert(local_ip, "100.64.9.7", 22);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    ASSERT_TRUE(WaitForCount("Got reply with relay. Relay = ", replies + 1)) << ProxyLog();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into the session request
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(proxy->pid(), SIGTERM), 0);
    if (second_signal) {
      ASSERT_TRUE(WaitForCount("Received a stop signal", stops + 1)) << ProxyLog();
      ASSERT_EQ(::kill(proxy->pid(), second_signal), 0);
      EXPECT_TRUE(exitsWithin(proxy->pid(), std::chrono::seconds(2))) << ProxyLog();
    }
    EXPECT_TRUE(exitsWithin(proxy->pid(), std::chrono::seconds(12))) << ProxyLog();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(12));
    ::kill(relay->pid(), SIGCONT);
    EXPECT_EQ(proxy->Stop(), 0) << ProxyLog();
    proxy.reset();
    ::close(d->fd);
    if (second_signal) {
      EXPECT_TRUE(WaitForLog("Received a second stop signal; exiting now"));
    }
  }
}

// Stop-event cases need root: the event belongs to root.
class TCPProxyStopEventE2E : public TCPProxyE2E {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the stop event belongs to root; CI runs this as root";
    TCPProxyE2E::SetUp();
    StartRelay();
  }
};

// A proxy started before the runtime directory exists waits for it and then
// answers the stop event; -stoptcp counts only a live proxy as a waiter.
TEST_F(TCPProxyStopEventE2E, AProxyStartedBeforeTheRuntimeDirectoryWaitsForIt) {
  const std::string late = dir->path() + "/late";
  testing::ProcessOptions o = Options();
  o.env["OSTRALINK_RUNTIME_DIR"] = late;
  o.env["OSTRALINK_TEST_ONLY_TCP_PROXY_ADDRESSES"] = local_ip + "," + client_ip + ",20000-60000";
  o.env["OSTRALINK_TEST_ONLY_CONFIG_SERVER_PORTS"] = "0-0";
  proxy = std::make_unique<testing::BackgroundProcess>(
      std::vector<std::string>{OSTRALINK_BIN, "-tcp", "-logDir", dir->path() + "/logs"}, o);
  ASSERT_TRUE(WaitForLog("waiting for the runtime directory " + late)) << proxy->Err() << ProxyLog();
  EXPECT_FALSE(exitsWithin(proxy->pid(), std::chrono::milliseconds(200))) << proxy->Err();

  ASSERT_EQ(::mkdir(late.c_str(), 0755), 0);
  const std::string event = late + "/" + shutdown::kEventFileName;
  ASSERT_FALSE(shutdown::CreateStopEvent({event, 0, ""}));
  ASSERT_TRUE(WaitForLog("watching the stop event", 25000)) << ProxyLog();

  testing::ProcessOptions stop_options = Options();
  stop_options.env["OSTRALINK_RUNTIME_DIR"] = late;
  auto stop = testing::RunProcess({OSTRALINK_BIN, "-stoptcp"}, stop_options);
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_TRUE(exitsWithin(proxy->pid(), std::chrono::seconds(10))) << ProxyLog();
  EXPECT_EQ(proxy->Stop(), 0) << ProxyLog();
  proxy.reset();
  EXPECT_TRUE(WaitForLog("Received shutdown event"));
}

// A wait on the event that fails ends the proxy with status 1: it could no
// longer be stopped through the event.
TEST_F(TCPProxyStopEventE2E, AFailedWaitEndsTheProxyWithStatusOne) {
  const std::string event = dir->path() + "/run/" + shutdown::kEventFileName;
  ASSERT_FALSE(shutdown::CreateStopEvent({event, 0, ""}));
  StartProxy();
  ASSERT_EQ(::chmod(event.c_str(), 0666), 0);  // no longer trustworthy: the wait fails
  EXPECT_TRUE(exitsWithin(proxy->pid(), std::chrono::seconds(10))) << ProxyLog();
  EXPECT_EQ(proxy->Stop(), 1) << ProxyLog();
  proxy.reset();
  EXPECT_TRUE(WaitForLog("cannot wait on event object: "));
}

}  // namespace
}  // namespace ostra::e2e

// SSH and ARC modes end to end: the real executable, the development relay
// process, a stand-in browser, and the user's token store on disk.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "tests/e2e/e2e_fixture.h"

namespace ostra::e2e {
namespace {

// The output is the same for the same seed, so a failing comparison repeats exactly; each byte is
// the low 8 bits of one mt19937 draw.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

using SshMode = RelayFixture;
using ArcMode = RelayFixture;

TEST_F(SshMode, CarriesStandardInputAndOutputAndReusesTheLogin) {
  StartRelay();
  std::string data = RandomBytes(1 << 20, 1);
  std::string host = "127.0.0.1:" + std::to_string(echo->port());
  auto r = Ostralink({"-relay", relay_address, "-host", host, "-browser", browser}, data);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.size(), data.size());
  EXPECT_TRUE(r.out == data);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(BrowserOpens(), 1);

  auto again = Ostralink({"-relay", relay_address, "-host", host, "-browser", browser}, "second run");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "second run");
  EXPECT_EQ(BrowserOpens(), 1) << "the stored cookies served the second run";
  EXPECT_EQ(RelayStatus("logins"), 1);
}

TEST_F(SshMode, SurvivesConnectionDropsWithoutLosingAByte) {
  // The relay cuts its connections every 256 KiB. 4 MiB is sixteen such spans in each direction,
  // which is why more than 10 drops is expected.
  StartRelay({"--drop-every", "262144"});
  std::string data = RandomBytes(4 << 20, 2);
  auto r = Ostralink({"-relay", relay_address, "-host", "127.0.0.1:" + std::to_string(echo->port()), "-browser",
                      browser},
                     data, 120000);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == data) << "received " << r.out.size() << " of " << data.size();
  EXPECT_GT(RelayStatus("drops"), 10);
}

// The destination speaks and hangs up while the user's side still has its
// input open (standard input is a pipe, as under an SSH client): standard
// output ends at once, so the reader sees the end; only then does the reader
// close the input, and the program ends cleanly. Were standard output held
// open until the program's exit, the two would wait for each other.
TEST_F(SshMode, DestinationHangingUpFirstEndsStandardOutputWhileInputStaysOpen) {
  // The zero-valued port in addr lets the kernel choose a port, and getsockname reads the chosen
  // one back.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  // The destination accepts once, speaks and closes first, while ostralink's input stays open.
  std::thread speaker([listener] {
    int c = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(c, 0) << "the destination was never reached";
    ASSERT_EQ(::write(c, "goodbye\n", 8), 8);
    ::close(c);
  });
  StartRelay({"--allow", "127.0.0.1:" + std::to_string(port)});
  // ostralink reads the fifo `in`. The group opens fd 3 on `in` for writing, so ostralink's open
  // of the fifo completes and its input stays open. cat copies ostralink's output into got until
  // end of file, and only then is fd 3 closed. If standard output stayed open, cat would never end
  // and the run would time out.
  std::string command = "mkfifo in && '" + std::string(OSTRALINK_BIN) + "' -relay " + relay_address +
                        " -host 127.0.0.1:" + std::to_string(port) + " -browser '" + browser +
                        "' <in | { exec 3>in; cat >got; exec 3>&-; }";
  auto o = Options();
  o.timeout_ms = 60000;
  auto r = testing::RunProcess({"/bin/sh", "-c", command}, o);
  speaker.join();
  ::close(listener);
  // timed_out separates the deadlock described above from an ordinary failure.
  ASSERT_FALSE(r.timed_out) << "standard output stayed open while standard input did: " << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  std::ifstream got(dir->path() + "/got");
  std::string text((std::istreambuf_iterator<char>(got)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "goodbye\n");
}

TEST_F(SshMode, TwoProcessesStartedTogetherNeedOneLogin) {
  StartRelay();
  std::string host = "127.0.0.1:" + std::to_string(echo->port());
  testing::ProcessResult a, b;
  // Both processes start at once with the same storage folder: one browser open and one relay
  // login must serve both.
  std::thread ta([&] { a = Ostralink({"-relay", relay_address, "-host", host, "-browser", browser}, "from a"); });
  std::thread tb([&] { b = Ostralink({"-relay", relay_address, "-host", host, "-browser", browser}, "from b"); });
  ta.join();
  tb.join();
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(a.out, "from a");
  EXPECT_EQ(b.out, "from b");
  EXPECT_EQ(BrowserOpens(), 1);
  EXPECT_EQ(RelayStatus("logins"), 1);
}

TEST_F(SshMode, RejectedStoredCookieLeadsToExactlyOneNewLogin) {
  // A fixed listen address lets the restarted relay come back at the same address, where the
  // stored cookies are sent.
  std::string listen = "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  StartRelay({"--listen", listen});
  std::string host = "127.0.0.1:" + std::to_string(echo->port());
  ASSERT_EQ(Ostralink({"-relay", relay_address, "-host", host, "-browser", browser}, "x").status, 0);
  // A restarted relay knows none of the cookies it issued before.
  relay->Stop();
  StartRelay({"--listen", listen});
  auto r = Ostralink({"-relay", relay_address, "-host", host, "-browser", browser}, "after restart");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "after restart");
  // Two opens: the first login, then one more after the restarted relay rejects the old cookie.
  // The relay's counter shows 1 because it restarted with the process.
  EXPECT_EQ(BrowserOpens(), 2);
  EXPECT_EQ(RelayStatus("logins"), 1);
}

TEST_F(SshMode, ForbiddenDestinationPrintsBothLines) {
  StartRelay();
  // Port 1 is not in the relay's allow list, which holds only the echo port by default.
  auto r = Ostralink({"-relay", relay_address, "-host", "127.0.0.1:1", "-browser", browser}, "");
  EXPECT_EQ(r.status, 1);
  std::string forbidden = "[ostralink] Connection failure: connection to 127.0.0.1:1 via https://" + relay_address +
                          " forbidden. Wrong host/port?";
  // The whole standard error is compared: the forbidden line, the authorization note, then the
  // same text wrapped as a relay error and followed by an empty line.
  EXPECT_EQ(r.err, forbidden + "\n[ostralink] Authentication succeeded, but authorization failed.\n" +
                       "Error connecting to websocket relay: " + forbidden + "\n\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(SshMode, DestinationCertificateFailureIs525) {
  int port = testing::FreeLoopbackPort();
  // devrelay is told to report an endpoint certificate failure for this allowed port.
  StartRelay({"--allow", "127.0.0.1:" + std::to_string(port), "--cert-fail-port", std::to_string(port)});
  auto r = Ostralink({"-relay", relay_address, "-host", "127.0.0.1:" + std::to_string(port), "-browser", browser}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error connecting to websocket relay: [ostralink] Connection failure: connection to 127.0.0.1:" +
                       std::to_string(port) + " via https://" + relay_address +
                       " has an invalid or untrusted endpoint certificate.\n\n");
}

TEST_F(SshMode, RelayMustBeHttps) {
  // No relay is started: the https check fails before any network use, and the reason appears
  // twice.
  auto r = Ostralink({"-relay", "http://relay.example", "-host", "h:22"});
  EXPECT_EQ(r.status, 1);
  std::string why = "Invalid URL: relay scheme http://relay.example invalid: must be https";
  EXPECT_EQ(r.err, "Error: " + why + "\nError creating proxy: " + why + "\n\n");
}

TEST_F(SshMode, UnreachableRelayWithStoredCookiesFailsClearly) {
  std::string listen = "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  StartRelay({"--listen", listen});
  std::string host = "127.0.0.1:" + std::to_string(echo->port());
  ASSERT_EQ(Ostralink({"-relay", relay_address, "-host", host, "-browser", browser}, "x").status, 0);
  relay->Stop();
  // The stored cookies make ostralink go straight to the proxy request. Only the start of the
  // message and the closing empty line are checked, because the rest varies.
  auto r = Ostralink({"-relay", relay_address, "-host", host, "-browser", browser}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error connecting to websocket relay: Get \"https://" + relay_address + "/proxy?"))
      << r.err;
  EXPECT_TRUE(r.err.ends_with("\n\n")) << r.err;
}

TEST_F(SshMode, CallbackServerThatCannotListenFailsTheLogin) {
  StartRelay();
  // This listener holds the port given to -http, so ostralink's callback server cannot bind it.
  // The login fails before any browser opens.
  testing::LoopbackListener busy = testing::ListenLoopback(1);
  ASSERT_GE(busy.fd, 0);
  std::string http = "127.0.0.1:" + std::to_string(busy.port);
  auto r = Ostralink({"-relay", relay_address, "-host", "127.0.0.1:" + std::to_string(echo->port()), "-browser",
                      browser, "-http", http},
                     "");
  ::close(busy.fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error connecting to websocket relay: ")) << r.err;
  EXPECT_NE(r.err.find("address already in use"), std::string::npos) << r.err;
  EXPECT_EQ(BrowserOpens(), 0);
}

TEST_F(ArcMode, RunsTheCommandWithTheCookiesAndLogsInOnce) {
  StartRelay();
  auto opts = Options();
  std::vector<std::string> cmd = {OSTRALINK_BIN, "-arc", "-relay", relay_address, "-browser", browser,
                                  "/bin/sh", "-c", "printf '%s' \"$ARC_COOKIES\""};
  opts.env["ARC_COOKIES"] = "inherited=1";
  auto first = testing::RunProcess(cmd, opts);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(std::regex_match(first.out, std::regex("devrelay_auth=[A-Za-z0-9_-]+"))) << first.out;
  auto second = testing::RunProcess(cmd, opts);
  EXPECT_EQ(second.status, 0) << second.err;
  // An identical cookie on the second run shows that the stored login was reused.
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(BrowserOpens(), 1) << "the second run passed the ARC check with the stored cookies";
}

TEST_F(ArcMode, FiftyFreshLoginsInARowEachShowTheSuccessPage) {
  // ostralink closes its callback server as soon as it has the tokens; the
  // browser must still get the whole success page every time.
  StartRelay();
  // A separate LOCALAPPDATA per run forces 50 separate logins, which the browser-open count, the
  // "ok" results and the relay's counter all check.
  for (int i = 0; i < 50; ++i) {
    auto opts = Options();
    opts.env["LOCALAPPDATA"] = dir->path() + "/appdata-" + std::to_string(i);  // no stored login
    auto r = testing::RunProcess({OSTRALINK_BIN, "-arc", "-relay", relay_address, "-browser", browser, "/bin/true"},
                                 opts);
    ASSERT_EQ(r.status, 0) << "login " << i << ": " << r.err;
  }
  EXPECT_EQ(BrowserOpens(), 50);
  std::vector<std::string> results = BrowserResults();
  EXPECT_EQ(std::count(results.begin(), results.end(), "ok"), 50);
  EXPECT_EQ(RelayStatus("logins"), 50);
}

TEST_F(ArcMode, CommandFailuresAreReportedTwice) {
  StartRelay();
  // A non-zero exit and an executable not found on PATH: in both, the status is 1 and the reason
  // appears on exactly two identical lines of standard error.
  struct Case {
    std::vector<std::string> command;
    std::string why;
  } cases[] = {
      {{"/bin/sh", "-c", "exit 3"}, "exit status 3"},
      {{"no-such-command-here"}, "exec: \"no-such-command-here\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-arc", "-relay", relay_address, "-browser", browser};
    args.insert(args.end(), c.command.begin(), c.command.end());
    auto r = Ostralink(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Command exited with: " + c.why + "\nCommand exited with: " + c.why + "\n");
  }
}

}  // namespace
}  // namespace ostra::e2e

// The end-to-end fixture's pieces.
#include "tests/e2e/e2e_fixture.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

namespace ostra::e2e {

// The accept loop runs on thread_, and each accepted connection gets its own detached thread. That
// thread echoes until the peer's end of input or a read error, then shuts its write side so the
// peer reads every echoed byte before seeing the end.
EchoServer::EchoServer() {
  testing::LoopbackListener l = testing::ListenLoopback();
  fd_ = l.fd;
  port_ = l.port;
  thread_ = std::thread([this] {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept, including the one the destructor causes by shutting the listener, just
      // loops back to check stop_.
      if (c < 0) continue;
      std::thread([c] {
        char buf[65536];
        for (;;) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          for (ssize_t off = 0; off < n;) {
            // Writes may be partial, so each read chunk is written in a loop; a failed write drops
            // the rest of that chunk, but the outer loop keeps reading.
            ssize_t w = ::write(c, buf + off, static_cast<size_t>(n - off));
            if (w <= 0) break;
            off += w;
          }
        }
        ::shutdown(c, SHUT_WR);
        ::close(c);
      }).detach();
    }
  });
}

// The order matters: stop_ is set first, and shutting down the listening socket wakes the blocked
// accept4 so the loop sees stop_ and returns. Without that, join would wait for ever. Detached
// per-connection threads are not waited for.
EchoServer::~EchoServer() {
  stop_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  thread_.join();
}

void RelayFixture::SetUp() {
  dir = std::make_unique<testing::TempDir>();
  echo = std::make_unique<EchoServer>();
  ca_file = dir->path() + "/relay-ca.pem";
  browser = dir->path() + "/browser.sh";
  // ostralink sends the browser's output to /dev/null and only logs its
  // end, so the stand-in reports each login's outcome in a file of its own:
  // a failed fetch or a missing success page is a failed test.
  std::ofstream(browser) << "#!/bin/sh\n"
                            "d=$(dirname \"$0\")\n"
                            "echo \"$1\" >> \"$d/browser-opens\"\n"
                            "page=$(mktemp \"$d/page.XXXXXX\")\n"
                            "if ! curl -sS -L --cacert \"" << ca_file << "\" -o \"$page\" \"$1\" 2>\"$page.err\"; then\n"
                            "  echo \"failed: fetch of $1: $(cat \"$page.err\")\" >> \"$d/browser-results\"; exit 1\n"
                            "fi\n"
                            "if ! grep -q 'You have successfully authenticated!' \"$page\"; then\n"
                            "  echo \"failed: no success page at the end of $1\" >> \"$d/browser-results\"; exit 1\n"
                            "fi\n"
                            "rm -f \"$page\" \"$page.err\"\n"
                            "echo ok >> \"$d/browser-results\"\n";
  ::chmod(browser.c_str(), 0755);
  // These folders back LOCALAPPDATA, OSTRALINK_RUNTIME_DIR and HOME in Options.
  std::filesystem::create_directories(dir->path() + "/appdata");
  std::filesystem::create_directories(dir->path() + "/run");
  std::filesystem::create_directories(dir->path() + "/home");
}

// The echo server's port is always allowed, and a test's extra switches are appended after it, so
// another --allow adds a destination. The relay's first output line must contain "devrelay
// listening on <address>"; otherwise the ASSERT ends the test with relay_address still empty.
void RelayFixture::StartRelay(std::vector<std::string> extra, bool auto_approve) {
  std::vector<std::string> args = {DEVRELAY_BIN, "--ca-out", ca_file, "--allow",
                                   "127.0.0.1:" + std::to_string(echo->port())};
  if (auto_approve) args.push_back("--auto-approve");
  args.insert(args.end(), extra.begin(), extra.end());
  relay = std::make_unique<testing::BackgroundProcess>(args);
  std::string out = relay->WaitForOutput("\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(devrelay listening on (\S+))"))) << out << relay->Err();
  relay_address = m[1];
}

int RelayFixture::StartSSHD() {
  std::error_code ignored;  // made once by root; an ordinary user's sshd only needs it to exist
  std::filesystem::create_directories("/run/sshd", ignored);
  const std::string d = dir->path();
  // The keys have no passphrase (-N ""). A failed ssh-keygen returns 0, which callers assert
  // against.
  for (const char* key : {"host_key", "client_key"}) {
    auto r = testing::RunProcess({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d + "/" + key});
    EXPECT_EQ(r.status, 0) << r.err;
    if (r.status != 0) return 0;
  }
  // The client's public key becomes the only key sshd accepts.
  std::filesystem::copy_file(d + "/client_key.pub", d + "/authorized_keys");
  int port = testing::FreeLoopbackPort();
  std::ofstream(d + "/sshd_config") << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << d
                                    << "/host_key\nPidFile " << d << "/sshd.pid\nAuthorizedKeysFile " << d
                                    << "/authorized_keys\nStrictModes no\nPasswordAuthentication no\n"
                                       "KbdInteractiveAuthentication no\nUsePAM no\nPermitRootLogin yes\n"
                                       "LogLevel ERROR\n";
  // -D keeps sshd in the foreground, and -e sends its log to standard error, which the tests print
  // on failure. Nothing waits here for sshd to be listening.
  sshd = std::make_unique<testing::BackgroundProcess>(
      std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", d + "/sshd_config"});
  return port;
}

void RelayFixture::TearDown() {
  if (sshd) sshd->Stop();
  for (const std::string& result : BrowserResults()) EXPECT_EQ(result, "ok") << "the stand-in browser's login";
  if (relay) relay->Stop();
}

std::vector<std::string> RelayFixture::BrowserResults() const {
  // ostralink does not wait for its browser: give the last one a moment.
  std::vector<std::string> lines;
  // The wait is bounded at 400 × 50 ms = 20 s, until browser-results has at least as many lines as
  // browser-opens. For example, 3 opens with 2 results at the deadline adds "failed: 1 browser(s)
  // never reported".
  for (int i = 0; i < 400; ++i) {
    lines.clear();
    std::ifstream in(dir->path() + "/browser-results");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (static_cast<int>(lines.size()) >= BrowserOpens()) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  lines.push_back("failed: " + std::to_string(BrowserOpens() - static_cast<int>(lines.size())) +
                  " browser(s) never reported");
  return lines;
}

testing::ProcessOptions RelayFixture::Options() const {
  testing::ProcessOptions o;
  o.env["LOCALAPPDATA"] = dir->path() + "/appdata";
  o.env["SSL_CERT_FILE"] = ca_file;
  o.env["OSTRALINK_RUNTIME_DIR"] = dir->path() + "/run";
  // Nothing of the person running the tests: no home, no default browser.
  o.env["HOME"] = dir->path() + "/home";
  o.env["XDG_DATA_HOME"] = dir->path() + "/home/data";
  // Any fallback to the default browser runs a program that only fails.
  o.env["BROWSER"] = "/bin/false";
  o.cwd = dir->path();
  return o;
}

testing::ProcessResult RelayFixture::Ostralink(std::vector<std::string> args, std::optional<std::string> input,
                                               int timeout_ms) {
  args.insert(args.begin(), OSTRALINK_BIN);
  testing::ProcessOptions o = Options();
  o.stdin_data = std::move(input);
  o.timeout_ms = timeout_ms;
  return testing::RunProcess(args, o);
}

// The status JSON is fetched over HTTPS with the relay's CA, and the first integer after "name":
// is taken. For example, {"logins": 3} with "logins" gives 3. The result is -1 when the counter is
// absent or curl printed nothing usable.
long RelayFixture::RelayStatus(const std::string& name) {
  auto r = testing::RunProcess({"/usr/bin/curl", "-sS", "--cacert", ca_file,
                                "https://" + relay_address + "/_devrelay/status"});
  std::smatch m;
  if (!std::regex_search(r.out, m, std::regex("\"" + name + "\"\\s*:\\s*(\\d+)"))) return -1;
  return std::stol(m[1]);
}

int RelayFixture::BrowserOpens() const {
  std::ifstream in(dir->path() + "/browser-opens");
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

}  // namespace ostra::e2e

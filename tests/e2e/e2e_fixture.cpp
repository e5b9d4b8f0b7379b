// The end-to-end fixture's pieces.
#include "tests/e2e/e2e_fixture.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace ostra::e2e {

EchoServer::EchoServer() {
  testing::LoopbackListener l = testing::ListenLoopback();
  fd_ = l.fd;
  port_ = l.port;
  thread_ = std::thread([this] {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::thread([c] {
        char buf[65536];
        for (;;) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          for (ssize_t off = 0; off < n;) {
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
  std::ofstream(browser) << "#!/bin/sh\n"
                            "echo \"$1\" >> \"$(dirname \"$0\")/browser-opens\"\n"
                            "exec curl -sS -L --cacert \"" << ca_file << "\" -o /dev/null \"$1\"\n";
  ::chmod(browser.c_str(), 0755);
  std::filesystem::create_directories(dir->path() + "/appdata");
  std::filesystem::create_directories(dir->path() + "/run");
}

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

void RelayFixture::TearDown() {
  if (relay) relay->Stop();
}

testing::ProcessOptions RelayFixture::Options() const {
  testing::ProcessOptions o;
  o.env["LOCALAPPDATA"] = dir->path() + "/appdata";
  o.env["SSL_CERT_FILE"] = ca_file;
  o.env["OSTRALINK_RUNTIME_DIR"] = dir->path() + "/run";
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

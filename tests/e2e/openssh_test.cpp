// Real OpenSSH through SSH mode: sshd on a loopback port behind the
// development relay, ssh with ostralink as its ProxyCommand.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "tests/e2e/e2e_fixture.h"

namespace ostra::e2e {
namespace {

class OpenSSH : public RelayFixture {
 protected:
  void SetUp() override {
    RelayFixture::SetUp();
    // sshd run by this user can log in only this user, and only through a
    // login shell: root in CI, the developer otherwise.
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    user = pw->pw_name;
    const std::string shell = pw->pw_shell ? pw->pw_shell : "";
    if (shell.find("nologin") != std::string::npos || shell == "/bin/false" || shell.empty()) {
      GTEST_SKIP() << "account " << user << " has no login shell (" << shell << "): sshd cannot run its commands";
    }
    port = StartSSHD();
    ASSERT_NE(port, 0);
  }
  testing::ProcessResult Ssh(const std::string& command) {
    std::string proxy = std::string(OSTRALINK_BIN) + " -relay " + relay_address + " -host %h:%p -browser " + browser;
    return testing::RunProcess({"/usr/bin/ssh", "-F", "/dev/null", "-i", dir->path() + "/client_key", "-o",
                                "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                                "BatchMode=yes", "-o", "LogLevel=ERROR", "-o", "ProxyCommand=" + proxy, "-p",
                                std::to_string(port), user + "@127.0.0.1", command},
                               [&] {
                                 auto o = Options();
                                 o.timeout_ms = 120000;
                                 return o;
                               }());
  }
  int port = 0;
  std::string user;  // the account ssh logs in as: the one running the test
};

TEST_F(OpenSSH, RunsARemoteCommandThroughTheRelay) {
  StartRelay({"--allow", "127.0.0.1:" + std::to_string(port)});
  auto r = Ssh("echo hello from $(whoami)");
  ASSERT_EQ(r.status, 0) << r.err << sshd->Err();
  EXPECT_EQ(r.out, "hello from " + user + "\n");
  EXPECT_EQ(BrowserOpens(), 1);
}

TEST_F(OpenSSH, TransferSurvivesRelayDropsEvery256KiB) {
  StartRelay({"--allow", "127.0.0.1:" + std::to_string(port), "--drop-every", "262144"});
  std::string data(6 << 20, '\0');
  std::mt19937 rng(7);
  for (auto& c : data) c = static_cast<char>(rng());
  std::string file = dir->path() + "/payload.bin";
  std::ofstream(file, std::ios::binary) << data;
  auto r = Ssh("cat " + file);
  ASSERT_EQ(r.status, 0) << r.err << sshd->Err();
  EXPECT_EQ(r.out.size(), data.size());
  EXPECT_TRUE(r.out == data) << "the file arrived changed";
  EXPECT_GE(RelayStatus("drops"), 20);
}

}  // namespace
}  // namespace ostra::e2e

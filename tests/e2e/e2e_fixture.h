// End-to-end fixture: a development relay process, a loopback echo service,
// a per-test user storage folder, and a stand-in browser that completes the
// relay's login unattended (and counts how often it was opened).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"
#include "tests/support/process.h"

namespace ostra::e2e {

// EchoServer echoes every byte back on 127.0.0.1 and half-closes after end of input.
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class RelayFixture : public ::testing::Test {
 protected:
  // StartRelay runs devrelay with extra switches (login approved at once, echo allowed).
  void StartRelay(std::vector<std::string> extra = {}, bool auto_approve = true);
  // StartSSHD runs OpenSSH's sshd on a free loopback port (into `sshd`) and
  // returns the port: host and client keys and authorized_keys in the test's
  // folder, login by key only (root included). 0 when a step failed.
  int StartSSHD();
  void SetUp() override;
  void TearDown() override;
  // Ostralink runs the executable with the fixture's environment.
  testing::ProcessResult Ostralink(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
                                   int timeout_ms = 60000);
  testing::ProcessOptions Options() const;
  // RelayStatus returns devrelay's status counter `name`.
  long RelayStatus(const std::string& name);
  // BrowserOpens counts how often the stand-in browser was started.
  int BrowserOpens() const;
  // BrowserResults waits (bounded) for every started stand-in browser to
  // report, and returns the reports: "ok" for a login that ended on the
  // success page, "failed: ..." otherwise. TearDown expects all "ok".
  std::vector<std::string> BrowserResults() const;
  std::string relay_address;  // 127.0.0.1:<port>
  std::string browser;        // path of the stand-in browser script
  std::string ca_file;
  std::unique_ptr<testing::TempDir> dir;
  std::unique_ptr<EchoServer> echo;
  std::unique_ptr<testing::BackgroundProcess> relay;
  std::unique_ptr<testing::BackgroundProcess> sshd;
};

}  // namespace ostra::e2e

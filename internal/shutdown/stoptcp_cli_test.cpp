// -stoptcp seen from outside: the real executable against a temporary
// runtime directory, its exact output and exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "internal/shutdown/stopevent.h"
#include "tests/support/process.h"

namespace ostra::shutdown {
namespace {

using namespace std::chrono_literals;
const std::string kBanner = "Shutting down Ostralink TCP Proxy\n";
const std::string kDenied = "failed to shutdown oltcp: access denied, stop tcp must be run as an Administrator\n";

class StopTCPCli : public ::testing::Test {
 protected:
  void SetUp() override { options.path = runtime.path() + "/" + kEventFileName; }

  testing::ProcessResult Run(std::vector<std::string> prefix = {}) {
    std::vector<std::string> argv = std::move(prefix);
    argv.push_back(OSTRALINK_BIN);
    argv.push_back("-stoptcp");
    testing::ProcessOptions o;
    o.cwd = home.path();
    o.env = {{"OSTRALINK_RUNTIME_DIR", runtime.path()}, {"HOME", home.path()},
             {"LOCALAPPDATA", home.path() + "/appdata"}, {"BROWSER", "/bin/false"}};
    return testing::RunProcess(argv, o);
  }

  testing::TempDir runtime, home;
  StopEventOptions options;  // owner root: the production account
};

TEST_F(StopTCPCli, OrdinaryUserIsDenied) {
  std::vector<std::string> prefix;
  if (::geteuid() == 0) {
    // As root, the same run under a dropped account.
    ASSERT_EQ(::chmod(runtime.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(home.path().c_str(), 0777), 0);
    prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  auto r = Run(prefix);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kBanner);
  EXPECT_EQ(r.err, kDenied);
}

TEST_F(StopTCPCli, AsRootWithNoEventOrNoWaiterReportsTheMissingEvent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: only root may signal the stop event";
  auto r = Run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kBanner);
  EXPECT_EQ(r.err, "failed to shutdown oltcp: cannot get shutdown event: cannot open event: open " + options.path +
                       ": no such file or directory\n");

  ASSERT_FALSE(CreateStopEvent(options));
  r = Run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kBanner);
  EXPECT_EQ(r.err, "failed to shutdown oltcp: cannot get shutdown event: cannot open event: no TCP proxy is waiting on " +
                       options.path + "\n");
}

// The waiter here is this test program, not a TCP proxy: it holds the read
// lock as any local user could, and must not count as a proxy that will stop.
// (A real proxy stopped by -stoptcp is an end-to-end test.)
TEST_F(StopTCPCli, AsRootALockThatNoProxyHoldsIsNotAWaiterAndAnOrdinaryUserCannotSignal) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: only root may signal the stop event";
  ASSERT_FALSE(CreateStopEvent(options));
  std::promise<Error> fired;
  auto w = StartWaiter(options, logutil::DiscardLogger(), [&](Error err) { fired.set_value(err); });
  ASSERT_TRUE(w) << w.error().Text();
  auto done = fired.get_future();

  // The runtime directory and the executable must be reachable by the dropped account.
  ASSERT_EQ(::chmod(runtime.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(home.path().c_str(), 0777), 0);
  auto denied = Run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_EQ(denied.status, 1) << denied.err;
  EXPECT_EQ(denied.out, kBanner);
  EXPECT_EQ(denied.err, kDenied);

  auto r = Run();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, kBanner);
  EXPECT_EQ(r.err, "failed to shutdown oltcp: cannot get shutdown event: cannot open event: no TCP proxy is waiting on " +
                       options.path + "\n");
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);
}

}  // namespace
}  // namespace ostra::shutdown

// The service run modes through the real executable: -svcinstall and
// -svcuninstall with -tun and -tcp write and remove the designed units and
// make the designed systemctl calls (a recording stand-in), with the
// designed failure texts and exit statuses.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/process.h"

namespace ostra::runmodes {
namespace {

using ::testing::HasSubstr;
using ostra::testing::ProcessOptions;
using ostra::testing::RunProcess;

// A missing file reads as an empty string, so content checks fail instead of throwing.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets its own temporary directory holding the units directory, a call log and a
// systemctl script. The environment points the real binary at all of them.
class ServiceModes : public ::testing::Test {
 protected:
  void SetUp() override {
    units_ = dir_.path() + "/units";
    calls_ = dir_.path() + "/calls.log";
    const std::string script = dir_.path() + "/systemctl";
    // The script appends its arguments to the call log and exits 99 if it cannot. It exits 1 with
    // a message when FAIL_VERB matches the first or second argument; the second covers "--user
    // start".
    std::ofstream(script) << "#!/bin/sh\n"
                             "echo \"$*\" >> '" + calls_ + "' || { echo 'stand-in: cannot record' >&2; exit 99; }\n"
                             "[ -n \"$FAIL_VERB\" ] && { [ \"$1\" = \"$FAIL_VERB\" ] || [ \"$2\" = \"$FAIL_VERB\" ]; } && { echo \"stand-in: $FAIL_VERB fails\" >&2; exit 1; }\n"
                             "exit 0\n";
    // owner_all makes the script executable by the owner only.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(dir_.path() + "/home");
    opts_.cwd = dir_.path();
    // HOME and LOCALAPPDATA move user storage into the temporary directory, and the runtime
    // directory is moved there too. BROWSER is set to /bin/false, a command that does nothing but
    // fail.
    opts_.env = {{"OSTRALINK_UNIT_DIR", units_}, {"OSTRALINK_SYSTEMCTL", script}, {"HOME", dir_.path() + "/home"},
                 {"LOCALAPPDATA", dir_.path() + "/home"}, {"OSTRALINK_RUNTIME_DIR", dir_.path() + "/run"},
                 {"BROWSER", "/bin/false"}};
    // These variables are removed so values from the outer session do not reach the child process.
    opts_.unset_env = {"INVOCATION_ID", "NOTIFY_SOCKET", "XDG_CONFIG_HOME"};
  }
  // The binary path becomes argv[0], followed by the test's switches.
  ostra::testing::ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), bin_);
    return RunProcess(args, opts_);
  }
  // Reading also deletes the log, so each check sees only the calls made since the previous one.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    std::ifstream in(calls_);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    std::filesystem::remove(calls_);
    return out;
  }

  // OSTRA_BUILD_DIR must be set to the build tree that holds the executable.
  const std::string bin_ = std::string(std::getenv("OSTRA_BUILD_DIR")) + "/cmd/ostralink/ostralink";
  ostra::testing::TempDir dir_;
  std::string units_, calls_;
  ProcessOptions opts_;
};

TEST_F(ServiceModes, InstallAndUninstallBothServices) {
  // For a non-root run, the TCP unit's systemctl calls carry "--user ". The TUN unit's calls are
  // expected without it in every case.
  const std::string u = geteuid() == 0 ? "" : "--user ";
  // -tcp with a relative -logDir: the unit gets the absolute directory.
  auto r = Run({"-svcinstall", "-tcp", "-logDir", "logs/./x/"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Wrote " + units_ + "/oltcp.service and started the service oltcp\n");
  EXPECT_THAT(readFile(units_ + "/oltcp.service"),
              HasSubstr("ExecStart=\"" + bin_ + "\" \"-tcp\" \"-logDir\" \"" + dir_.path() + "/logs/x\"\n"));
  EXPECT_THAT(readFile(units_ + "/oltcp.service"), HasSubstr("Description=OstraLink TCP Mode\n"));
  // Install runs daemon-reload, then enable, then start.
  EXPECT_EQ(Calls(), (std::vector<std::string>{u + "daemon-reload", u + "enable oltcp.service",
                                               u + "start oltcp.service"}));

  // -tun without -logDir: the single argument "-tun".
  r = Run({"-svcinstall", "-tun"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Wrote " + units_ + "/oltun.service and started the service oltun\n");
  EXPECT_THAT(readFile(units_ + "/oltun.service"), HasSubstr("ExecStart=\"" + bin_ + "\" \"-tun\"\n"));
  EXPECT_THAT(readFile(units_ + "/oltun.service"), HasSubstr("Description=OstraLink TUN mode\n"));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"daemon-reload", "enable oltun.service", "start oltun.service"}));

  r = Run({"-svcuninstall", "-tcp"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Uninstall reverses the install order: stop, disable, then daemon-reload.
  EXPECT_EQ(Calls(), (std::vector<std::string>{u + "stop oltcp.service", u + "disable oltcp.service",
                                               u + "daemon-reload"}));
  r = Run({"-svcuninstall", "-tun"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Calls(), (std::vector<std::string>{"stop oltun.service", "disable oltun.service", "daemon-reload"}));
  // After both uninstalls, neither unit file remains.
  EXPECT_TRUE(std::filesystem::is_empty(units_));

  // Nothing installed: a note on standard error, success.
  r = Run({"-svcuninstall", "-tun"});
  EXPECT_EQ(r.status, 0);
  // The note is a line of its own: nothing is glued to it.
  EXPECT_THAT(r.err, HasSubstr("Cannot find service, continuing: open " + units_ +
                               "/oltun.service: no such file or directory\n"));
}

TEST_F(ServiceModes, FailuresAreWrittenTwiceAndExitWithStatusOne) {
  // Only the start call fails, after the unit has been written and enabled.
  opts_.env["FAIL_VERB"] = "start";
  auto r = Run({"-svcinstall", "-tun"});
  // The failure exits with status 1. The error line appears in stderr along with the bare error
  // text.
  EXPECT_EQ(r.status, 1);
  const std::string line = "Error installing windows service: systemctl start oltun.service: exit status 1\n";
  EXPECT_THAT(r.err, HasSubstr(line));
  EXPECT_THAT(r.err, HasSubstr("systemctl start oltun.service: exit status 1\n"));
  EXPECT_EQ(r.out, "");
  // A unit whose start failed must be removed again.
  EXPECT_FALSE(std::filesystem::exists(units_ + "/oltun.service")) << "a unit that cannot start is not left behind";

  opts_.env.erase("FAIL_VERB");
  // A clean reinstall comes first, so the following uninstall has a unit whose disable step can
  // fail.
  ASSERT_EQ(Run({"-svcinstall", "-tun"}).status, 0);
  opts_.env["FAIL_VERB"] = "disable";
  r = Run({"-svcuninstall", "-tun"});
  EXPECT_EQ(r.status, 1);
  // The uninstall error is wrapped in "Cannot delete service:" under the mode's own prefix.
  EXPECT_THAT(r.err, HasSubstr("Error uninstalling windows service: Cannot delete service: systemctl disable "
                               "oltun.service: exit status 1\n"));
}

}  // namespace
}  // namespace ostra::runmodes

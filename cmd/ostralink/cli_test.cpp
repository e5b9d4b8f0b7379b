// The executable seen from outside: exact output bytes, exit statuses and log files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "tests/support/process.h"

namespace ostra {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::TempDir;

// The exact bytes written to stderr for help and after usage errors; tests compare whole outputs,
// so any change to the flag text must be made here too. The third line ends in trailing spaces.
// Several switches the binary accepts, such as -arc, -http and -stoptcp, are not listed.
const std::string kHelp =
    "usage:\n"
    "    ostralink [<options>] -host <hostname or ip> -relay <hostname>\n"
    "    ostralink [<options>] -tcp\n"
    "                \n"
    "ostralink version 2.0.9 [4c7e19a2]\n"
    " -browser\n    Command used to launch the user's browser\n    Default: Uses your default browser\n"
    " -host\n    Hostname to connect to (e.g. host.example.com:22)\n"
    " -insecure\n    For debugging or testing only, disable all TLS validation\n    Default: 'false'\n"
    " -keepalive\n    Send keepalive traffic if idle for this many seconds, or 0 to not send any\n"
    "    Default: '10'\n"
    " -log\n    Specify a file to write debug logs to (e.g. `/home/user/ostralink.log`. A new file will be created "
    "if one doesn't exist with the specified name.)\n    Default: No logging by default\n"
    " -logDir\n    Specifies a directory to write debug logs to\n    Default: No logging by default\n"
    " -relay\n    Authentication relay to use for establishing connections\n"
    " -v\n    Prints the ostralink version and exits\n    Default: 'false'\n"
    " -tun\n    Activates TUN device mode\n    Default: 'false'\n"
    " -tcp\n    Activates TCP Proxy mode.\n    Default: 'false'\n"
    " -reg\n    Activates Registration mode.\n"
    " -getReg\n    Gets registered target KVR.\n    Default: 'false'\n"
    " -clearReg\n    Clears the registered target KVR.\n    Default: 'false'\n"
    " -svcinstall\n    Creates ostralink as windows service (requires -tun or -tcp switches)\n    Default: 'false'\n"
    " -svcuninstall\n    Removes ostralink as windows service (requires -tun or -tcp switches)\n"
    "    Default: 'false'\n";

class Cli : public ::testing::Test {
 protected:
  // Runs the program at OSTRALINK_BIN with the given arguments and an environment whose home,
  // data, runtime and browser settings all point into this test's temporary directories.
  ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), OSTRALINK_BIN);
    testing::ProcessOptions options;
    // Relative log paths therefore land in work, which several tests list afterwards; the adhoc
    // socket named in error messages lies under runtime.
    options.cwd = work.path();
    // Nothing of the person running the tests is used: no home, no data
    // folder, no browser (the stand-in records that it was started).
    options.env["OSTRALINK_RUNTIME_DIR"] = runtime.path();
    options.env["HOME"] = home.path();
    options.env["LOCALAPPDATA"] = home.path() + "/appdata";
    options.env["XDG_DATA_HOME"] = home.path() + "/data";
    // BROWSER names the script written in SetUp, so any attempt to open a browser leaves a
    // browser-opened file that TearDown reports.
    options.env["BROWSER"] = home.path() + "/browser.sh";
    return testing::RunProcess(args, options);
  }
  void SetUp() override {
    // The script appends its first argument to browser-opened in its own directory; chmod makes it
    // executable.
    std::ofstream(home.path() + "/browser.sh") << "#!/bin/sh\necho \"$1\" >> \"$(dirname \"$0\")/browser-opened\"\n";
    ::chmod((home.path() + "/browser.sh").c_str(), 0755);
  }
  void TearDown() override {
    EXPECT_FALSE(fs::exists(home.path() + "/browser-opened")) << "no test here logs in to a relay";
  }
  // Names are sorted so comparisons do not depend on directory order.
  std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // gtest builds a new fixture for each test, so each test gets fresh directories.
  TempDir work, runtime, home;
};

// With no mode switch, the binary prints a message and the help, exits 1, and creates nothing in
// its working directory.
TEST_F(Cli, NoSwitchesMatchNoModeAndLogNothing) {
  auto r = Run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "No run modes match the config\n" + kHelp);
  EXPECT_TRUE(Files(work.path()).empty());
}

// -v prints the version to stdout and exits 0 even beside mode switches, an option with a value,
// or in the "--v=true" form.
TEST_F(Cli, VersionWinsOverEverything) {
  for (auto args : {std::vector<std::string>{"-v"}, {"-tcp", "-v", "-reg", "x"}, {"--v=true", "-tempInsecureSeconds=5"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\nostralink version 2.0.9 [4c7e19a2]\n");
    EXPECT_EQ(r.err, "");
  }
}

// Help exits 0, unlike parse errors, which exit 2, yet it still writes only to stderr.
TEST_F(Cli, HelpGoesToStandardErrorWithStatusZero) {
  for (std::string h : {"-h", "-help", "--help"}) {
    auto r = Run({h});
    EXPECT_EQ(r.status, 0) << h;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kHelp);
  }
}

TEST_F(Cli, ParseErrorsPrintMessageAndHelpWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-relay"}, "flag needs an argument: -relay"},
      {{"-keepalive", "ten"}, "invalid value \"ten\" for flag -keepalive: parse error"},
      {{"-keepalive=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -keepalive: value out of range"},
      // A ping interval must be representable: seconds up to 2^31-1, none negative.
      {{"-keepalive", "9300000000"}, "invalid value \"9300000000\" for flag -keepalive: value out of range"},
      {{"-keepalive=2147483648"}, "invalid value \"2147483648\" for flag -keepalive: value out of range"},
      {{"-keepalive=-1"}, "invalid value \"-1\" for flag -keepalive: value out of range"},
      {{"-tcp=yes"}, "invalid boolean value \"yes\" for -tcp: parse error"},
  };
  // The keepalive rows bound the range from several sides: 99999999999999999999 exceeds 64 bits,
  // 9300000000 fits 64 bits but not 2^31-1, 2147483648 is 2^31, one past the limit, and -1 is
  // negative.
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message + "\n" + kHelp);
  }
}

// Only checks that parsing succeeds, meaning the status is not 2; what the run does afterwards is
// not checked here.
TEST_F(Cli, HiddenSwitchesAreAccepted) {
  auto r = Run({"-arc", "-http", "127.0.0.1:1", "-stoptcp=false", "-tcp", "-svcinstall", "-svcuninstall", "-insecure"});
  EXPECT_NE(r.status, 2) << r.err;
}

// The flag takes hex ("0x10") as well as decimal, makes one call to the adhoc socket under the
// runtime directory, and exits 0 although the call is refused.
TEST_F(Cli, TempInsecureSecondsMakesOneCallAndAlwaysExitsZero) {
  std::string expected = "unable to connect to adhoc RPC endpoint: dial: connection refused for endpoint " +
                         runtime.path() + "/adhoc.sock\n";
  for (auto args : {std::vector<std::string>{"-tempInsecureSeconds", "30", "-tcp"},
                    {"-tempInsecureSeconds=0x10", "-logDir", "logs", "-tun"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, expected);
  }
  EXPECT_TRUE(Files(work.path()).empty()) << "no run mode ran, so no log was opened";
}

// The three registration switches share the refused-connection message but exit 1.
TEST_F(Cli, RegistrationModesFailWhenTheTunServiceIsUnreachable) {
  for (auto args : {std::vector<std::string>{"-reg", "https://broker.example"}, {"-getReg"}, {"-clearReg"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "unable to connect to adhoc RPC endpoint: dial: connection refused for endpoint " +
                         runtime.path() + "/adhoc.sock\n");
  }
}

// A leftover positional word keeps SSH mode from matching even with -relay and -host set.
TEST_F(Cli, RemainingWordsDefeatSSHMode) {
  auto r = Run({"-relay", "r.example", "-host", "h:22", "extra"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "No run modes match the config\n" + kHelp);
}

// In SSH mode -log names the log file, while -logDir still creates its directory but leaves it
// empty.
TEST_F(Cli, LogAndLogDirInSSHModeUseTheLogFile) {
  // An http relay is refused at once, after the log has been opened.
  auto r = Run({"-relay", "http://r.example", "-host", "h:22", "-log", "ssh.log", "-logDir", "dir", "-keepalive", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("must be https"), std::string::npos) << r.err;
  ASSERT_TRUE(fs::exists(work.path() + "/ssh.log")) << r.err;
  EXPECT_TRUE(fs::is_directory(work.path() + "/dir"));
  EXPECT_TRUE(Files(work.path() + "/dir").empty());
  std::ifstream in(work.path() + "/ssh.log");
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  // Each log line carries a prefix before ": ", so only the endings are compared.
  EXPECT_TRUE(first.ends_with(": ostralink version 2.0.9 [4c7e19a2]")) << first;
  EXPECT_TRUE(second.ends_with(": Run mode SSH matches")) << second;
  struct stat st {};
  ASSERT_EQ(::stat((work.path() + "/ssh.log").c_str(), &st), 0);
  // The log file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// With -stoptcp the log is named ostralink.log; with -tcp it is "tcp-" followed by two six-digit
// groups, and -log is then ignored entirely.
TEST_F(Cli, LogDirAloneGivesOstralinkLogOrDatedFiles) {
  Run({"-stoptcp", "-logDir", "a"});
  EXPECT_EQ(Files(work.path() + "/a"), std::vector<std::string>{"ostralink.log"});
  Run({"-tcp", "-logDir", "b", "-log", "ignored.log"});
  auto files = Files(work.path() + "/b");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(tcp-\d{6}-\d{6}\.log)"))) << files[0];
  EXPECT_FALSE(fs::exists(work.path() + "/ignored.log"));
}

// A -logDir naming an existing plain file ends the run with status 1 and this exact message.
TEST_F(Cli, LogDirOnAPlainFileIsFatal) {
  std::ofstream(work.path() + "/plain") << "x";
  auto r = Run({"-getReg", "-logDir", "plain"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Unable to create directory plain: file exists at log directory path\n");
}

// With -tun the log directory must not be shared: a world-writable sticky directory (01777) is
// refused, and its mode and contents are left unchanged.
TEST_F(Cli, ServiceLogDirThatIsSharedIsRefusedAndLeftAlone) {
  const std::string shared = work.path() + "/shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);  // like /tmp
  auto r = Run({"-tun", "-logDir", "shared"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Unable to set required permissions for directory " + shared + ": ")) << r.err;
  EXPECT_NE(r.err.find("refusing to make a shared directory"), std::string::npos) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  EXPECT_TRUE(Files(shared).empty());
}

// /proc/version is a file, so a path beneath it cannot be opened and the error reads "not a
// directory".
TEST_F(Cli, UnopenableLogFileIsFatal) {
  fs::create_directory(work.path() + "/ro");
  auto r = Run({"-getReg", "-log", "/proc/version/x.log"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error opening log file '/proc/version/x.log': open /proc/version/x.log: not a directory\n");
}

}  // namespace
}  // namespace ostra

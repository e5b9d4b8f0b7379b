// Tests of the browser launchers with a real stand-in browser program: the
// URL arrives as exactly one argument, untouched by any shell, and the end
// of the program is logged.
#include "internal/browser/browser.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/httpserver/testutil_test.h"

namespace ostra::browser {
namespace {

using httpserver::testing::LineLog;

std::string Recorder() { return std::string(std::getenv("OSTRA_BUILD_DIR")) + "/internal/browser/argv_recorder"; }

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/browser_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    out_ = dir_ + "/argv.txt";
    setenv("ARGV_RECORDER_OUT", out_.c_str(), 1);
    unsetenv("ARGV_RECORDER_EXIT");
  }
  void TearDown() override {
    unlink(out_.c_str());
    rmdir(dir_.c_str());
  }
  // Recorded waits (bounded) for the stand-in's end and returns what it wrote.
  std::string Recorded(const std::vector<std::string>& args, bool success = true) {
    std::string list = "[";
    for (size_t i = 0; i < args.size(); ++i) list += (i ? " " : "") + args[i];
    list += "]";
    EXPECT_TRUE(log_->WaitFor(success ? "Command " + list + " exited successfully."
                                      : "Command " + list + " exited with error exit status 7"));
    std::ifstream in(out_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::shared_ptr<LineLog> log_ = LineLog::Make();
  std::string dir_, out_;
};

const char* const kHostileURL =
    "https://relay.test/cookie?path=/callback&lport=1 2&x='\"';$(touch /tmp/pwned)`id` | cat & echo >x";

TEST_F(LauncherTest, CustomPassesTheURLAsOneArgumentWithoutAShell) {
  Custom c({Recorder(), "--new-window"});
  ASSERT_FALSE(c.Open(kHostileURL, log_->Logger()));
  EXPECT_EQ(Recorded({Recorder(), "--new-window", kHostileURL}),
            std::string("2\n--new-window\n") + kHostileURL + "\nstdout-is-devnull=1\n");
  EXPECT_TRUE(log_->Has("Starting browser with [" + Recorder() + " --new-window " + kHostileURL + "]"));
  EXPECT_EQ(access("/tmp/pwned", F_OK), -1);
}

TEST_F(LauncherTest, CustomCommandWithBlanksNamesOneProgram) {
  // The -browser value is one program name even when it has blanks.
  std::string with_blank = dir_ + "/my browser";
  ASSERT_EQ(symlink(Recorder().c_str(), with_blank.c_str()), 0);
  Custom c({with_blank});
  ASSERT_FALSE(c.Open("https://a.test/?q=1&r=2", log_->Logger()));
  EXPECT_EQ(Recorded({with_blank, "https://a.test/?q=1&r=2"}), "1\nhttps://a.test/?q=1&r=2\nstdout-is-devnull=1\n");
  unlink(with_blank.c_str());
}

TEST_F(LauncherTest, DefaultRunsTheBrowserEnvironmentProgram) {
  setenv("BROWSER", Recorder().c_str(), 1);
  ASSERT_FALSE(Default().Open(kHostileURL, log_->Logger()));
  unsetenv("BROWSER");
  EXPECT_EQ(Recorded({Recorder(), kHostileURL}), std::string("1\n") + kHostileURL + "\nstdout-is-devnull=1\n");
}

TEST_F(LauncherTest, DefaultCommandFallsBackToXdgOpen) {
  setenv("BROWSER", "", 1);
  EXPECT_EQ(defaultCommand(), std::vector<std::string>{"xdg-open"});
  unsetenv("BROWSER");
  EXPECT_EQ(defaultCommand(), std::vector<std::string>{"xdg-open"});
}

TEST_F(LauncherTest, FailuresToStartAreErrorsAndLaterFailuresAreLogged) {
  Error err = Custom({dir_ + "/no-such-browser"}).Open("https://a.test/", log_->Logger());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "exec: \"" + dir_ + "/no-such-browser\": no such file or directory");
  EXPECT_TRUE(Custom({"no-such-browser-in-path-ostra"}).Open("https://a.test/", log_->Logger()));
  EXPECT_EQ(Custom({}).Open("https://a.test/", log_->Logger()).Text(), "exec: no command");

  setenv("ARGV_RECORDER_EXIT", "7", 1);
  ASSERT_FALSE(Custom({Recorder()}).Open("https://a.test/", log_->Logger()));
  Recorded({Recorder(), "https://a.test/"}, false);
}

}  // namespace
}  // namespace ostra::browser

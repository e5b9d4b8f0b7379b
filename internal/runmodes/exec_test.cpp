// Starting the ARC command: the signal state it starts with and the $PATH
// entries it may be found through.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "internal/runmodes/modes_internal.h"
#include "tests/support/process.h"

namespace ostra::runmodes {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ScopedEnv sets an environment variable for one test and restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(RunWithExtraEnv, CommandStartsWithDefaultSignalsAndNoneBlocked) {
  // This process's state while a mode runs: SIGPIPE ignored (as main does),
  // and here also a blocked signal.
  struct sigaction ignore {}, old_pipe {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  testing::TempDir dir;
  const std::string out = dir.path() + "/status";
  // exec keeps the shell's signal state, which is what it was started with.
  Error err = RunWithExtraEnv({"/bin/sh", "-c", "exec grep -E '^Sig(Blk|Ign):' /proc/self/status > \"$OUT\""}, "OUT",
                              out);
  // What a user sees: a writer into a pipe whose reader has gone ends by
  // SIGPIPE (status 141 in the shell), instead of failing with an error.
  const std::string yes_status = dir.path() + "/yes";
  Error pipe = RunWithExtraEnv({"/bin/sh", "-c", "(yes 2>/dev/null; echo $? > \"$OUT\") | head -c 1 > /dev/null"},
                               "OUT", yes_status);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_FALSE(err) << err.Text();
  // Masks in hexadecimal, bit n-1 for signal n; the C library keeps two
  // real-time signals of its own (32 and 33) out of reach, so only the
  // standard signals 1-31 are looked at.
  std::string status = ReadFile(out);
  ASSERT_EQ(status.size(), 2 * 25u) << status;
  const unsigned long long blocked = std::stoull(status.substr(8, 16), nullptr, 16);
  const unsigned long long ignored = std::stoull(status.substr(25 + 8, 16), nullptr, 16);
  EXPECT_EQ(blocked & 0x7fffffffULL, 0u) << status;
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << status;
  ASSERT_FALSE(pipe) << pipe.Text();
  EXPECT_EQ(ReadFile(yes_status), "141\n");
}

TEST(RunWithExtraEnv, CommandsFoundOnlyThroughTheCurrentDirectoryAreRefused) {
  testing::TempDir dir;
  const std::string bin = dir.path() + "/bin", cwd = dir.path() + "/cwd", out = dir.path() + "/ran";
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(cwd.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((cwd + "/sub").c_str(), 0755), 0);
  for (const std::string& where : {cwd, cwd + "/sub", bin}) {
    std::ofstream(where + "/ostra-tool") << "#!/bin/sh\necho " << where << " > \"$OUT\"\n";
    ASSERT_EQ(::chmod((where + "/ostra-tool").c_str(), 0755), 0);
  }
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  const std::string refused = "exec: \"ostra-tool\": cannot run executable found relative to current directory";
  struct Case {
    std::string path, err, ran;
  } cases[] = {
      {":/usr/bin", refused, ""},
      {"/usr/bin:", refused, ""},
      {"/usr/bin::/bin", refused, ""},
      {".", refused, ""},
      {"sub", refused, ""},
      {":" + bin, "", bin},
      {"/nonexistent", "exec: \"ostra-tool\": executable file not found in $PATH", ""},
  };
  for (const auto& c : cases) {
    ::unlink(out.c_str());
    ScopedEnv path("PATH", c.path);
    Error err = RunWithExtraEnv({"ostra-tool"}, "OUT", out);
    EXPECT_EQ(err ? err.Text() : "", c.err) << "PATH=" << c.path;
    EXPECT_EQ(ReadFile(out), c.ran.empty() ? "" : c.ran + "\n") << "PATH=" << c.path;
  }
  ASSERT_EQ(::chdir(old_cwd), 0);
}

}  // namespace
}  // namespace ostra::runmodes

// Tests of Go's threads that need fork(): a forked child can start tasks
// although its parent's waiting threads do not exist there, and a thread the
// system refuses is an error, not an exception.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "internal/base/task.h"

namespace ostra {
namespace {

// ThreadSanitizer cannot start threads in the child of a multi-threaded
// process (it ends the child), so this case runs in the other builds only.
#if !defined(__SANITIZE_THREAD__)
TEST(GoTest, AForkedChildStartsTasks) {
  // Leave a parked thread behind in this process first.
  std::promise<void> ran;
  ASSERT_FALSE(Go([&] { ran.set_value(); }));
  ran.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::atomic<bool> child_ran{false};
    if (Go([&] { child_ran.store(true); })) ::_exit(2);
    for (int i = 0; i < 500 && !child_ran.load(); ++i) ::usleep(10000);
    ::_exit(child_ran.load() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's task never ran";
}
#endif

// A process out of address space for new threads' stacks: Go and
// TaskGroup::Go report it as an error and run nothing; no exception leaves
// them (one would end the child with SIGABRT). The child keeps only its
// current mappings' worth of address space and starts blocked tasks until
// the system refuses one (stacks cached from ended threads go first). The
// sanitizers' allocators need address space of their own, so this runs in
// the plain build only.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
TEST(GoTest, NoThreadForATaskIsAnErrorNotAnException) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    if (pages == 0) ::_exit(3);
    const rlim_t limit = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (4 << 20);
    struct rlimit rl{limit, limit};
    if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(4);
    std::atomic<bool> release{false};
    std::atomic<int> ran{0};
    Error refused;
    for (int i = 0; i < 1000 && !refused; ++i) {
      refused = Go([&] {
        ran++;
        while (!release.load()) ::usleep(1000);
      });
    }
    TaskGroup g;
    std::atomic<bool> group_ran{false};
    Error group_refused = g.Go([&] { group_ran.store(true); });
    release.store(true);
    g.Wait();
    const bool ok = refused && group_refused && refused.Text().rfind("cannot start a task: ", 0) == 0 &&
                    !group_ran.load();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
}  // namespace ostra

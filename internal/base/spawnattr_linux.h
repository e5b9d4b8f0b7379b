// Spawn attributes for child processes that start the way a shell starts
// them: every signal at its default action and none blocked.
#pragma once

#include <signal.h>
#include <spawn.h>

namespace ostra {

// DefaultSignalsSpawnAttr owns posix_spawn attributes that reset every
// signal to its default action and clear the signal mask in the child. This
// process ignores SIGPIPE; a child that inherited that would turn
// "yes | head" into write errors.
class DefaultSignalsSpawnAttr {
 public:
  DefaultSignalsSpawnAttr() {
    posix_spawnattr_init(&attr_);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~DefaultSignalsSpawnAttr() { posix_spawnattr_destroy(&attr_); }
  DefaultSignalsSpawnAttr(const DefaultSignalsSpawnAttr&) = delete;
  DefaultSignalsSpawnAttr& operator=(const DefaultSignalsSpawnAttr&) = delete;

  // get returns the attributes for posix_spawn and posix_spawnp.
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace ostra

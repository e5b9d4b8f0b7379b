// tunnel_target: the loopback benchmark target as a process: prints
// "target listening on 127.0.0.1:PORT" and serves until SIGINT or SIGTERM.
#include <signal.h>

#include <iostream>

#include "tools/devrelay/targets.h"

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  auto target = ostra::devrelay::testing::TargetServer::Start();
  if (!target) {
    std::cerr << "tunnel_target: " << target.error().Text() << "\n";
    return 1;
  }
  std::cout << "target listening on " << (*target)->Address() << std::endl;
  int sig = 0;
  sigwait(&stop, &sig);
  (*target)->Stop();
  return 0;
}

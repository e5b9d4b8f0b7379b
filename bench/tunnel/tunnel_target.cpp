// tunnel_target: the loopback benchmark target as a process: prints
// "target listening on 127.0.0.1:PORT" and serves until SIGINT or SIGTERM.
#include <iostream>

#include "tools/devrelay/net.h"
#include "tools/devrelay/targets.h"

int main() {
  ostra::devrelay::BlockStopSignals();
  ostra::devrelay::RaiseDescriptorLimit();  // a descriptor per connection, thousands in the engine benchmark
  auto target = ostra::devrelay::testing::TargetServer::Start();
  if (!target) {
    std::cerr << "tunnel_target: " << target.error().Text() << "\n";
    return 1;
  }
  std::cout << "target listening on " << (*target)->Address() << std::endl;
  ostra::devrelay::WaitForStopSignal();
  (*target)->Stop();
  return 0;
}

// devrelay: the development relay as a standalone program.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "internal/logutil/logger.h"
#include "tools/devrelay/net.h"
#include "tools/devrelay/relay.h"

int main(int argc, char** argv) {
  using namespace ostra;
  auto opts = devrelay::ParseArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (!opts) {
    std::cerr << "devrelay: " << opts.error().Text() << "\n";
    return 2;
  }
  if (opts->help) {
    std::cout << devrelay::Usage();
    return 0;
  }
  // Block the stop signals before any thread starts, then wait for them here.
  devrelay::BlockStopSignals();

  auto logger = opts->quiet ? logutil::DiscardLogger()
                            : std::make_shared<logutil::Logger>(logutil::StderrWriter(), "[devrelay] ",
                                                                logutil::Logger::kMainFlags |
                                                                    logutil::Logger::kMsgPrefix);
  // Every session holds a few descriptors: take all the process may have.
  const long fd_limit = devrelay::RaiseDescriptorLimit();
  if (fd_limit > 0) logger->Printf("open-descriptor limit %d", fd_limit);
  auto relay = devrelay::Relay::Start(*opts, logger);
  if (!relay) {
    std::cerr << "devrelay: " << relay.error().Text() << "\n";
    return 1;
  }
  if (!opts->ca_out.empty()) {
    std::ofstream out(opts->ca_out, std::ios::binary | std::ios::trunc);
    out << (*relay)->CACertPEM();
    if (!out.flush()) {
      std::cerr << "devrelay: writing " << opts->ca_out << " failed\n";
      return 1;
    }
  }
  std::cout << "devrelay listening on " << (*relay)->Address() << std::endl;
  devrelay::WaitForStopSignal();
  (*relay)->Stop();
  return 0;
}

// devbroker: the development broker as a standalone program.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>

#include "internal/logutil/logger.h"
#include "tools/devbroker/devbroker.h"

namespace {

// writeKeyEntry writes a fresh key entry, readable by its owner only.
int writeKeyEntry(const ostra::devbroker::Options& o) {
  using namespace ostra;
  // Whole seconds since the Unix epoch, the same unit NewKeyEntry stores in the entry.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto entry = devbroker::NewKeyEntry(o.new_key_akey, now);
  if (!entry) {
    std::cerr << "devbroker: " << entry.error().Text() << "\n";
    return 1;
  }
  const std::string text = broker::ToJSON(*entry).dump(2) + "\n";
  // Mode 0600 takes effect only when open creates the file. O_TRUNC replaces the contents of an
  // existing one.
  int fd = open(o.new_key_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // A short write counts as a failure. close is checked too, and any of the three failing gives
  // exit code 1.
  if (fd < 0 || write(fd, text.data(), text.size()) != ssize_t(text.size()) || close(fd) != 0) {
    std::cerr << "devbroker: writing " << o.new_key_out << " failed\n";
    return 1;
  }
  std::cout << "devbroker wrote key " << entry->Akey << " (kid " << entry->Kid << ") to " << o.new_key_out
            << std::endl;
  return 0;
}

}  // namespace

// Exit codes: 2 for bad switches, 1 when a step fails, 0 otherwise, including --help and a stop by
// signal.
int main(int argc, char** argv) {
  using namespace ostra;
  auto opts = devbroker::ParseArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (!opts) {
    std::cerr << "devbroker: " << opts.error().Text() << "\n";
    return 2;
  }
  if (opts->help) {
    std::cout << devbroker::Usage();
    return 0;
  }
  // --new-key is handled alone: no broker is started and no signal handling is set up.
  if (!opts->new_key_akey.empty()) return writeKeyEntry(*opts);

  // Block the stop signals before any thread starts, then wait for them here.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Threads started later inherit this mask, so SIGINT or SIGTERM stays pending until sigwait
  // below takes it.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto logger = opts->quiet ? logutil::DiscardLogger()
                            : std::make_shared<logutil::Logger>(logutil::StderrWriter(), "[devbroker] ",
                                                                logutil::Logger::kMainFlags |
                                                                    logutil::Logger::kMsgPrefix);
  auto b = devbroker::Broker::Start(*opts, logger);
  if (!b) {
    std::cerr << "devbroker: " << b.error().Text() << "\n";
    return 1;
  }
  // The CA file is written and flushed before the "listening" line is printed, so it is complete
  // once that line appears.
  if (!opts->ca_out.empty()) {
    std::ofstream out(opts->ca_out, std::ios::binary | std::ios::trunc);
    out << (*b)->CACertPEM();
    if (!out.flush()) {
      std::cerr << "devbroker: writing " << opts->ca_out << " failed\n";
      return 1;
    }
  }
  // std::endl flushes, so a process reading standard output sees the address at once.
  std::cout << "devbroker listening on " << (*b)->Address() << std::endl;
  int sig = 0;
  sigwait(&stop, &sig);
  (*b)->Stop();
  return 0;
}

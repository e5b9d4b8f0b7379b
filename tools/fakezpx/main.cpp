// fakezpx: runs a fake device-health agent until SIGINT or SIGTERM.
//
//   fakezpx [--port N] [--ca-out FILE] [--origin URL] [--probe-status N] [--post-status N]
//
// Without --port it takes the first free port from 53100 to 53105. The
// authority that signed its certificate is written to --ca-out (PEM) so a
// client can be told to trust it. On exit it prints every request it received.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "internal/zpxclient/zpxclient.h"
#include "tools/fakezpx/fakezpx.h"

int main(int argc, char** argv) {
  ostra::fakezpx::Options opts;
  opts.origin = ostra::zpxclient::Origin();
  std::string ca_out;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "usage: fakezpx [--port N] [--ca-out FILE] [--origin URL] [--probe-status N] "
                           "[--post-status N]\n");
      return 2;
    }
    std::string value = argv[++i];
    if (arg == "--port") opts.port = std::stoi(value);
    else if (arg == "--ca-out") ca_out = value;
    else if (arg == "--origin") opts.origin = value;
    else if (arg == "--probe-status") opts.probe_status = std::stoi(value);
    else if (arg == "--post-status") opts.post_status = std::stoi(value);
    else {
      std::fprintf(stderr, "fakezpx: unknown option %s\n", arg.c_str());
      return 2;
    }
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts

  auto certs = ostra::fakezpx::TestCerts::Generate();
  if (!certs.ok()) {
    std::fprintf(stderr, "fakezpx: %s\n", certs.error().Text().c_str());
    return 1;
  }
  if (!ca_out.empty()) {
    std::ofstream(ca_out) << (*certs)->ca_pem;
  }
  auto agent = ostra::fakezpx::Agent::Start(opts, *certs);
  if (!agent.ok()) {
    std::fprintf(stderr, "%s\n", agent.error().Text().c_str());
    return 1;
  }
  std::printf("fakezpx listening on 127.0.0.1:%d\n", (*agent)->Port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  for (const auto& r : (*agent)->Requests()) {
    std::printf("%s %s origin=%s body=%s\n", r.method.c_str(), r.target.c_str(), r.origin.c_str(), r.body.c_str());
  }
  (*agent)->Stop();
  return 0;
}

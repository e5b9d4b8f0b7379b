// A process whose standard input and output are a tunnel's local side, as in
// SSH mode, for the tests that give it files, pipes and /dev/null there.
// Arguments: the relay's tunnel URL and a file holding the CA certificate
// (PEM) to trust. Exit status 0 when the tunnel ended cleanly; otherwise 1,
// with the reason on standard error.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "internal/logutil/logger.h"
#include "internal/websockets/pipe.h"
#include "internal/websockets/tunnel.h"
#include "internal/websockets/tunnel_test_util.h"

int main(int argc, char** argv) {
  using namespace ostra;
  if (argc != 3) {
    std::fprintf(stderr, "usage: stdio_tunnel_peer <tunnel URL> <CA file>\n");
    return 1;
  }
  std::ifstream ca_file(argv[2]);
  std::stringstream ca;
  ca << ca_file.rdbuf();
  if (!ca_file || ca.str().empty()) {
    std::fprintf(stderr, "cannot read the CA file %s\n", argv[2]);
    return 1;
  }
  auto t = websockets::Tunnel::NewTunnel(logutil::DiscardLogger(), websockets::testing::TrustingOptions(ca.str()));
  if (Error err = t->Dial(argv[1], {}, "S1")) {
    std::fprintf(stderr, "dial: %s\n", err.Text().c_str());
    return 1;
  }
  if (Error err = t->Start(websockets::NewStdioPipe())) {
    std::fprintf(stderr, "tunnel: %s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}

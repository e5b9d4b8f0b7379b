// rpccall: dial a local RPC endpoint, make one call, print the reply as JSON.
//
//   rpccall [-endpoint tun|adhoc|<socket path>] <method> [key=value ...]
//
// The reply's keys are printed sorted, one JSON object on one line; a
// failed dial or an error reply goes to standard error with status 1.
#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/fsutil.h"
#include "internal/logutil/logger.h"
#include "internal/rpcutil/framing.h"
#include "internal/rpcutil/rpc.h"

using namespace ostra;
using namespace ostra::rpcutil;

namespace {

const char kUsage[] =
    "usage: rpccall [-endpoint tun|adhoc|<socket path>] <method> [key=value ...]\n"
    "\n"
    "Dials a local RPC endpoint (default: adhoc, in $OSTRALINK_RUNTIME_DIR or\n"
    "/run/ostralink), calls <method> with the given parameters and prints the\n"
    "reply as one JSON object. Exit status 1 when the dial or the call fails,\n"
    "2 for a malformed command line.\n";

int usage(int status) {
  std::fputs(kUsage, status == 0 ? stdout : stderr);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string endpoint = "adhoc";
  size_t i = 0;
  for (; i < args.size() && !args[i].empty() && args[i][0] == '-'; ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "-help" || a == "--help") return usage(0);
    if ((a == "-endpoint" || a == "--endpoint") && i + 1 < args.size()) {
      endpoint = args[++i];
    } else {
      std::fprintf(stderr, "rpccall: unknown or incomplete switch %s\n", a.c_str());
      return usage(2);
    }
  }
  if (i >= args.size()) return usage(2);
  std::string method = args[i++];
  Message params;
  for (; i < args.size(); ++i) {
    size_t eq = args[i].find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "rpccall: parameter %s is not key=value\n", args[i].c_str());
      return usage(2);
    }
    params[args[i].substr(0, eq)] = args[i].substr(eq + 1);
  }
  // The transport's log lines are for services; a tool that prints its answer keeps quiet.
  logutil::StdLogger()->SetOutput(logutil::DiscardWriter());
  RPCSystem& sys = DefaultRPCSystem();
  EndpointNamePtr ep = endpoint == "tun"     ? sys.TUNEndpoint()
                       : endpoint == "adhoc" ? sys.AdhocEndpoint()
                                             : std::make_shared<EndpointNameUnix>(endpoint);
  auto conn = sys.Dial(ep, {});
  if (!conn.ok()) {
    std::fprintf(stderr, "%s\n", conn.error().Text().c_str());
    return 1;
  }
  auto reply = (*conn)->Call(method, params);
  (*conn)->Close();
  (*conn)->Wait();
  if (!reply.ok()) {
    std::fprintf(stderr, "%s\n", reply.error().Text().c_str());
    return 1;
  }
  // The wire form without its envelope and without the reply's id: {"key":"value",...}
  reply->erase(kReplyTo);
  std::string frame = EncodeFrame(*reply);
  std::string json = frame.substr(11, frame.size() - 11 - 2) + "\n";
  WriteAll(1, json);
  return 0;
}

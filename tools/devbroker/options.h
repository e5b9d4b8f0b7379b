// The development broker's settings, its fault switches and their
// command-line form.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace ostra::devbroker {

// Fault is a deliberate misbehaviour of one endpoint, for tests.
struct Fault {
  enum Kind {
    kNone,
    kGarbage,      // 200 with a body that is not JSON
    kStall,        // never answer (until the broker stops)
    kStatus,       // answer `status` (route: with {"stat":"FAIL"})
    kMissingAkey,  // route: answer without "akey"
    kStatFail,     // route: 200 with {"stat":"FAIL"} and the usual members
    kBadHost,      // route: a hostname that is not host[:port]
    kEmptyRelay,   // get-relay: {"relay":""}
    kBadRelay,     // get-relay: a relay that is not host[:port]
    kHuge,         // get-relay: a 1 MiB answer
  };
  Kind kind = kNone;
  int status = 0;
};

// ParseFault reads "garbage", "stall", "status=N", "missing-akey",
// "stat-fail", "bad-host", "empty-relay", "bad-relay", "huge" or "none".
Result<Fault> ParseFault(const std::string& text);

// RouteEntry maps the IPv4 network `network`/`prefix_len` to a relay.
struct RouteEntry {
  uint32_t network = 0;  // host byte order
  int prefix_len = 0;
  std::string relay;     // host:port answered by "/get-relay"
};

struct Options {
  std::string listen = "127.0.0.1:0";  // loopback address and port (0: the system picks one)
  std::string ca_out;                  // file to write the generated CA certificate to
  std::vector<RouteEntry> routes;      // --route CIDR=HOST:PORT
  std::vector<std::string> key_files;  // --key-file FILE: broker key entries (JSON, as stored)
  std::string answer_akey;             // akey named by route answers; default: the first key's
  std::string lookup_host;             // host named by the route answer; default: this broker
  std::string ikey, skey;              // the keys request signatures are checked with (default empty)
  Fault route_fault, get_relay_fault;
  std::string new_key_akey;            // --new-key AKEY: write a fresh key entry and exit
  std::string new_key_out;             // --out FILE for --new-key
  bool quiet = false;
  bool help = false;
};

// ParseArgs reads the switches (without the program name).
Result<Options> ParseArgs(const std::vector<std::string>& args);

// ParseRoute reads "A.B.C.D/N=HOST:PORT".
Result<RouteEntry> ParseRoute(const std::string& text);

// Usage returns the --help text.
std::string Usage();

}  // namespace ostra::devbroker

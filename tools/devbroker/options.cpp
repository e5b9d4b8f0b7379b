// Command-line switches of the development broker.
#include "tools/devbroker/options.h"

#include <arpa/inet.h>

#include <charconv>

#include "internal/base/format.h"
#include "tools/switches/switches.h"

namespace ostra::devbroker {
namespace {

// Accepts only a plain decimal integer that uses up the whole text and lies within min to max.
// "80x" fails because parsing stops at x, "+5" fails because from_chars takes no plus sign, and an
// overflow sets ec. All failures give the same message.
Result<int> parseInt(const std::string& flag, const std::string& v, int min, int max) {
  int n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n < min || n > max) {
    return Errorf("%s: %q is not a number from %d to %d", flag, v, min, max);
  }
  return n;
}

Error checkHostPort(const std::string& flag, const std::string& v, bool allow_zero) {
  // Splitting at the last colon leaves bracketed or colon-containing hosts intact. Only the port
  // is checked here; the host need only be non-empty, so ":80" is refused.
  size_t colon = v.rfind(':');
  if (colon == std::string::npos || colon == 0) return Errorf("%s: %q is not host:port", flag, v);
  auto port = parseInt(flag, v.substr(colon + 1), allow_zero ? 0 : 1, 65535);
  return port ? Error() : port.error();
}

}  // namespace

Result<Fault> ParseFault(const std::string& text) {
  // Names must match exactly, with no case folding. A named fault carries status 0, and "none"
  // resets an earlier fault switch.
  static const std::pair<const char*, Fault::Kind> kNames[] = {
      {"none", Fault::kNone},           {"garbage", Fault::kGarbage},       {"stall", Fault::kStall},
      {"missing-akey", Fault::kMissingAkey}, {"stat-fail", Fault::kStatFail}, {"bad-host", Fault::kBadHost},
      {"empty-relay", Fault::kEmptyRelay},   {"bad-relay", Fault::kBadRelay}, {"huge", Fault::kHuge},
  };
  for (const auto& [name, kind] : kNames) {
    if (text == name) return Fault{kind, 0};
  }
  if (text.starts_with("status=")) {
    // substr(7) skips "status="; the code must be 100 to 599, so "status=99" and "status=" both
    // fail.
    auto status = parseInt("status", text.substr(7), 100, 599);
    if (!status) return status.error();
    return Fault{Fault::kStatus, *status};
  }
  return Errorf("unknown fault %q", text);
}

Result<RouteEntry> ParseRoute(const std::string& text) {
  size_t eq = text.find('=');
  size_t slash = text.find('/');
  if (eq == std::string::npos || slash == std::string::npos || slash > eq) {
    return Errorf("--route: %q is not A.B.C.D/N=HOST:PORT", text);
  }
  in_addr addr;
  // inet_pton with AF_INET accepts only the dotted four-part form, so names and IPv6 networks are
  // refused.
  if (inet_pton(AF_INET, text.substr(0, slash).c_str(), &addr) != 1) {
    return Errorf("--route: %q has no IPv4 network", text);
  }
  auto len = parseInt("--route", text.substr(slash + 1, eq - slash - 1), 0, 32);
  if (!len) return len.error();
  RouteEntry r;
  r.prefix_len = *len;
  // A shift by 32 is undefined for uint32_t, so length 0 gets mask 0 and the entry matches every
  // address. Length 24 gives 0xFFFFFF00.
  const uint32_t mask = r.prefix_len == 0 ? 0 : ~uint32_t(0) << (32 - r.prefix_len);
  r.network = ntohl(addr.s_addr) & mask;
  r.relay = text.substr(eq + 1);
  // A relay needs a port from 1 to 65535.
  if (Error err = checkHostPort("--route", r.relay, false)) return err;
  return r;
}

std::string Usage() {
  return R"(Usage: devbroker [switches]
       devbroker --new-key AKEY --out FILE

The development broker: serves the broker API's signed route endpoint
("/brokerapi/api_v1/route") and the relay lookup "/get-relay" over HTTPS on a
loopback address, for tests and demos. Prints "devbroker listening on
HOST:PORT" when ready; ends on SIGINT or SIGTERM.

The route endpoint checks the request's "Authorization" signature and "Date",
and requires exactly one valid signed token per configured key; it answers
{"stat":"OK","hostname":LOOKUP_HOST,"akey":AKEY} for destinations it has a
route for. "/get-relay" reads the form "ip=..&port=..[&jwt=..]" (a valid token
for AKEY is required when keys are configured, and refused otherwise) and
answers {"relay":"HOST:PORT"} from the routes.

  --listen HOST:PORT        loopback address to listen on (default 127.0.0.1:0, port 0 = any free port)
  --ca-out FILE             write the generated CA certificate (PEM) here for clients to trust
  --route A.B.C.D/N=HOST:PORT
                            destinations in this network are served by the relay HOST:PORT
                            (repeatable; the longest matching prefix wins)
  --key-file FILE           a broker key entry (JSON with akey, private_key, kid, exp,
                            refresh_token) whose tokens are required (repeatable)
  --answer-akey AKEY        akey named by route answers (default: the first key's)
  --lookup-host HOST:PORT   host named by route answers (default: this broker)
  --ikey TEXT --skey TEXT   keys the request signature is checked with (default: both empty)
  --route-fault FAULT       fault of the route endpoint: garbage, stall, status=N, missing-akey,
                            stat-fail, bad-host
  --get-relay-fault FAULT   fault of "/get-relay": garbage, stall, status=N, empty-relay,
                            bad-relay, huge
  --new-key AKEY --out FILE write a fresh broker key entry (RSA 2048, with a refresh token that
                            passes the client's checks) for AKEY to FILE, then exit
  --quiet                   no log lines on standard error
  --help                    show this text
)";
}

// Switches may come in any order. A repeated single-value switch keeps its last value, while
// --route and --key-file collect every occurrence. The first error ends parsing.
Result<Options> ParseArgs(const std::vector<std::string>& args) {
  Options o;
  tools::SwitchReader r(args);
  while (r.Next()) {
    const std::string& flag = r.Flag();
    // need asks the reader for the current switch's value, and any error from it is passed on
    // unchanged.
    auto need = [&] { return r.Value(); };
    auto text = [&](std::string* out) -> Error {
      auto v = need();
      if (!v) return v.error();
      *out = *v;
      return Error();
    };
    Error err;
    if (flag == "--help" || flag == "-h") {
      o.help = true;
    } else if (flag == "--quiet") {
      o.quiet = true;
    } else if (flag == "--listen") {
      err = text(&o.listen);
      // The value is stored before it is checked, but a failing check returns the error, so the
      // stored value is never used.
      if (!err) err = checkHostPort(flag, o.listen, true);
    } else if (flag == "--ca-out") {
      err = text(&o.ca_out);
    } else if (flag == "--route") {
      auto v = need();
      if (!v) return v.error();
      auto r = ParseRoute(*v);
      if (!r) return r.error();
      o.routes.push_back(*r);
    } else if (flag == "--key-file") {
      std::string f;
      err = text(&f);
      o.key_files.push_back(f);
    } else if (flag == "--answer-akey") {
      err = text(&o.answer_akey);
    } else if (flag == "--lookup-host") {
      err = text(&o.lookup_host);
      if (!err) err = checkHostPort(flag, o.lookup_host, false);
    } else if (flag == "--ikey") {
      err = text(&o.ikey);
    } else if (flag == "--skey") {
      err = text(&o.skey);
    } else if (flag == "--route-fault" || flag == "--get-relay-fault") {
      auto v = need();
      if (!v) return v.error();
      auto f = ParseFault(*v);
      // Fault errors are prefixed with the switch name, so a message shows which of the two
      // endpoints it concerns.
      if (!f) return Errorf("%s: %v", flag, f.error());
      (flag == "--route-fault" ? o.route_fault : o.get_relay_fault) = *f;
    } else if (flag == "--new-key") {
      err = text(&o.new_key_akey);
    } else if (flag == "--out") {
      err = text(&o.new_key_out);
    } else {
      return Errorf("unknown switch %q (see --help)", flag);
    }
    if (err) return err;
  }
  // --out without --new-key is accepted, and its value is used only when a key entry is written.
  if (!o.new_key_akey.empty() && o.new_key_out.empty()) return NewError("--new-key needs --out FILE");
  return o;
}

}  // namespace ostra::devbroker

// Command-line switches of the development relay.
#include "tools/devrelay/options.h"

#include <charconv>
#include <functional>

#include "internal/base/format.h"
#include "tools/switches/switches.h"

namespace ostra::devrelay {
namespace {

// Accepts only plain decimal digits, with no sign or spaces, and the whole string must be
// consumed, so "12x" and "" are refused. A value beyond uint64_t fails as out of range.
Result<uint64_t> ParseUint(const std::string& flag, const std::string& v) {
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || v.empty()) {
    return Errorf("%s: %q is not a non-negative number", flag, v);
  }
  return n;
}

// CheckHostPort checks "host:port" with a port of 1 (0 when allowed) to 65535.
Error CheckHostPort(const std::string& flag, const std::string& v, bool allow_zero = false) {
  size_t colon = v.rfind(':');
  if (colon == std::string::npos || colon == 0) return Errorf("%s: %q is not host:port", flag, v);
  auto port = ParseUint(flag, v.substr(colon + 1));
  if (!port || (*port == 0 && !allow_zero) || *port > 65535) return Errorf("%s: %q has no valid port", flag, v);
  return {};
}

}  // namespace

std::string Usage() {
  return R"(Usage: devrelay [switches]

The development relay: serves the relay's login pages, session requests and
the "/connect" tunnel over HTTPS on a loopback address, for tests, benchmarks
and demos. Prints "devrelay listening on HOST:PORT" when ready; ends on
SIGINT or SIGTERM.

  --listen HOST:PORT        loopback address to listen on (default 127.0.0.1:0, port 0 = any free port)
  --cert FILE --key FILE    serve this certificate chain and key instead of generating them
  --ca-out FILE             write the generated CA certificate (PEM) here for clients to trust
  --auto-approve            login pages approve at once (unattended tests); default: a Sign in button
  --relay-param URL         login redirects also name this relay in the parameter "relay"
  --cookie-name NAME        name of the cookie issued at login (default devrelay_auth)
  --user-agent-prefix TEXT  "/proxy" requires a User-Agent starting with this (default OstraLink/)
  --allow HOST:PORT[=TARGET_HOST:TARGET_PORT]
                            allow "/proxy" to this destination, carried to the target (default: itself);
                            repeatable; targets must resolve to loopback addresses
  --cert-fail-port PORT     "/proxy" answers 525 for this destination port (repeatable)
  --fixed-target HOST:PORT  "/connect" with an unknown session id opens a session to this target,
                            without login (until a test logs in)
  --idle-timeout SECONDS    end sessions left without a connection this long (default 120)
  --drop-every BYTES        fault: cut each WebSocket connection after this many new stream bytes
  --redial-403              fault: answer every re-dial of a session with 403
  --short-every BYTES       fault: send a 3-byte message after this many new bytes on a connection
  --ack-delay-ms MS         fault: acknowledge client bytes only this long after they arrived
  --quiet                   no log lines on standard error
  --help                    show this text
)";
}

// The four boolean switches refuse a value and all others require one. A repeated single-valued
// switch keeps its last value.
Result<Options> ParseArgs(const std::vector<std::string>& args) {
  Options o;
  tools::SwitchReader r(args);
  while (r.Next()) {
    const std::string& flag = r.Flag();
    auto need = [&] { return r.Value(); };
    auto boolean = [&](bool* out) -> Error {
      if (Error err = r.NoValue()) return err;
      *out = true;
      return {};
    };
    // Holds a failed check of this pass's switch and is tested once after the branches.
    Error err;
    if (flag == "--help" || flag == "-h") {
      err = boolean(&o.help);
    } else if (flag == "--auto-approve") {
      err = boolean(&o.auto_approve);
    } else if (flag == "--redial-403") {
      err = boolean(&o.redial_403);
    } else if (flag == "--quiet") {
      err = boolean(&o.quiet);
    } else {
      auto v = need();
      if (!v) return v.error();
      const std::string& s = *v;
      if (flag == "--listen") {
        // The value is stored before it is checked, but a failed check still ends parsing with
        // that error.
        o.listen = s;
        err = CheckHostPort(flag, s, true);
      } else if (flag == "--cert") {
        o.cert_file = s;
      } else if (flag == "--key") {
        o.key_file = s;
      } else if (flag == "--ca-out") {
        o.ca_out = s;
      } else if (flag == "--relay-param") {
        if (!s.starts_with("https://")) return Errorf("%s: %q is not an https URL", flag, s);
        o.relay_param = s;
      } else if (flag == "--cookie-name") {
        o.cookie_name = s;
      } else if (flag == "--user-agent-prefix") {
        o.user_agent_prefix = s;
      } else if (flag == "--allow") {
        // "HOST:PORT" alone allows that destination with itself as target. "a:1=b:2" maps a:1 to
        // b:2, split at the first '='. A later --allow for the same destination replaces its
        // target.
        size_t eq = s.find('=');
        std::string dest = s.substr(0, eq);
        std::string target = eq == std::string::npos ? dest : s.substr(eq + 1);
        if ((err = CheckHostPort(flag, dest)) || (err = CheckHostPort(flag, target))) return err;
        o.allow[dest] = target;
      } else if (flag == "--cert-fail-port") {
        auto n = ParseUint(flag, s);
        // Port 0 and values above 65535 are refused, so the cast to int keeps the value.
        if (!n || *n == 0 || *n > 65535) return Errorf("%s: %q is not a port", flag, s);
        o.cert_fail_ports.insert(static_cast<int>(*n));
      } else if (flag == "--fixed-target") {
        err = CheckHostPort(flag, s);
        o.fixed_target = s;
      } else if (flag == "--idle-timeout" || flag == "--drop-every" || flag == "--short-every" ||
                 flag == "--ack-delay-ms") {
        // All four take a non-negative decimal through ParseUint; --idle-timeout counts seconds.
        auto n = ParseUint(flag, s);
        if (!n) return n.error();
        if (flag == "--idle-timeout") o.idle_timeout = std::chrono::seconds(*n);
        if (flag == "--drop-every") o.drop_every = *n;
        if (flag == "--short-every") o.short_every = *n;
        if (flag == "--ack-delay-ms") o.ack_delay_ms = static_cast<int64_t>(*n);
      } else {
        // Any other switch, including a misspelt one, ends parsing.
        return Errorf("unknown switch %q (see --help)", flag);
      }
    }
    if (err) return err;
  }
  // A certificate and key must be given together or not at all. --ca-out is refused with them,
  // since only a generated CA certificate is written.
  if (o.cert_file.empty() != o.key_file.empty()) return NewError("--cert and --key go together");
  if (!o.cert_file.empty() && !o.ca_out.empty()) return NewError("--ca-out only applies to a generated certificate");
  return o;
}

}  // namespace ostra::devrelay

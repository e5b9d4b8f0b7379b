// The sshuttle baseline of the transparent-path benchmark: sshuttle (the
// Debian package) carries one bulk stream each way to the same loopback
// target, in the benchmark's own network namespace, through an sshd started
// for the purpose.
#pragma once

#include <cstdint>
#include <string>

namespace ostra::bench {

// SshuttleFigures are the seconds one stream of `bytes` took each way, or
// the reason there are none.
struct SshuttleFigures {
  bool measured = false;
  std::string reason;  // why not, when !measured
  double up_seconds = 0;
  double down_seconds = 0;
};

// MeasureSshuttle runs sshuttle (as root, inside a network namespace of the
// caller's own: it adds an interface, a route and NAT rules there) to the
// target at 127.0.0.1:`target_port`, and streams `bytes` up to its sink and
// down from its source. Work files go in `dir`. It never ends the benchmark:
// a failure comes back as the reason, and everything it started is stopped.
SshuttleFigures MeasureSshuttle(const std::string& dir, int target_port, uint64_t bytes);

}  // namespace ostra::bench

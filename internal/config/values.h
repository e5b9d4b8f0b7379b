// The process-wide switch values, written once while the command line is
// parsed and read by the run modes; and the TLS-insecure switch, the one
// value that changes later (under its own lock).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostra::config {

// kMaxKeepaliveSeconds is the largest -keepalive value: about 68 years, far
// below where a ping interval in nanoseconds, added to the current time,
// would overflow.
inline constexpr int64_t kMaxKeepaliveSeconds = INT32_MAX;

struct Values {
  bool arc = false;
  std::string browser;
  std::string http;
  std::string host;
  bool insecure = false;  // read and written through Insecure/ChangeInsecure once parsed
  int64_t keepalive = 10;
  std::string log;
  std::string log_dir;
  std::string relay;
  bool version = false;
  bool tun = false;
  bool tcp = false;
  std::string reg;
  bool get_reg = false;
  bool clear_reg = false;
  int64_t temp_insecure_seconds = 0;
  bool stoptcp = false;
  bool svcinstall = false;
  bool svcuninstall = false;
  // The words after the last parsed switch (the ARC mode's command).
  std::vector<std::string> remaining;
};

// Flags returns the process-wide values.
Values& Flags();

// ChangeInsecure sets the TLS-insecure switch under its lock.
void ChangeInsecure(bool value);
// Insecure reads the TLS-insecure switch under its lock.
bool Insecure();

}  // namespace ostra::config

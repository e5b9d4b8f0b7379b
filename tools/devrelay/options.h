// The development relay's settings and their command-line form.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace ostra::devrelay {

struct Options {
  std::string listen = "127.0.0.1:0";  // loopback address and port (0: the system picks one)
  std::string cert_file;               // given server certificate chain (PEM); "" = generate one
  std::string key_file;                // its private key (PEM)
  std::string ca_out;                  // file to write the generated CA certificate to
  bool auto_approve = false;           // login pages approve at once, without the Sign in button
  std::string relay_param;             // when set, login redirects also carry "relay"=this URL
  std::string cookie_name = "devrelay_auth";
  std::string user_agent_prefix = "OstraLink/";  // "/proxy" refuses other user agents
  // Allowed destinations of "/proxy": "host:port" -> the loopback target it is carried to.
  std::map<std::string, std::string> allow;
  std::set<int> cert_fail_ports;       // "/proxy" answers 525 for these destination ports
  std::string fixed_target;            // when set, "/connect" maps unknown session ids to this target
  std::chrono::seconds idle_timeout{120};  // a session without a connection ends after this
  // Fault injection.
  uint64_t drop_every = 0;
  bool redial_403 = false;
  uint64_t short_every = 0;
  int64_t ack_delay_ms = 0;
  bool quiet = false;                  // no log lines on standard error
  bool help = false;                   // --help was given
};

// ParseArgs reads the switches (without the program name).
Result<Options> ParseArgs(const std::vector<std::string>& args);

// Usage returns the --help text.
std::string Usage();

}  // namespace ostra::devrelay

// The addresses of the TCP proxy mode: the designed ones, or (for tests that
// run without the TUN adapter) the ones named by the test-only variable
// OSTRALINK_TEST_ONLY_TCP_PROXY_ADDRESSES="LOCAL_IP,VIRTUAL_CLIENT_IP,LO-HI".
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace ostra::runmodes {

struct TCPProxySettings {
  std::string local_ip = "100.64.1.2";
  std::string virtual_client_ip = "100.64.1.3";
  uint16_t port_lo = 1;
  uint16_t port_hi = 65535;
  // The local configuration server's ports; 0-0 lets the system pick one.
  uint16_t config_port_lo = 54100;
  uint16_t config_port_hi = 54105;
};

inline constexpr const char* kTestOnlyAddressesVariable = "OSTRALINK_TEST_ONLY_TCP_PROXY_ADDRESSES";
// OSTRALINK_TEST_ONLY_CONFIG_SERVER_PORTS="LO-HI" (or "0-0") moves the
// configuration server off 54100-54105, so that tests running at once do not
// compete for those six ports.
inline constexpr const char* kTestOnlyConfigPortsVariable = "OSTRALINK_TEST_ONLY_CONFIG_SERVER_PORTS";

// ParseTCPProxySettings reads the test-only form; errors name the variable and what is wrong.
Result<TCPProxySettings> ParseTCPProxySettings(const std::string& text);
// TCPProxySettingsFromEnvironment gives the designed settings unless the variable is set.
Result<TCPProxySettings> TCPProxySettingsFromEnvironment();

}  // namespace ostra::runmodes

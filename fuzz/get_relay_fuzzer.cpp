// Fuzzes the reading of "/get-relay" answers and the host[:port] check that
// broker hosts must pass. The first byte picks: even, the rest is the body
// of a 200 answer; odd, the rest is a host text. A relay that is accepted
// must be a non-empty host[:port] (optionally as https://host[:port]/) that
// can go into a URL's authority unchanged.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "internal/tcpproxy/relay_lookup.h"

namespace {

// authoritySafe: nothing that could end or change a URL's authority.
bool authoritySafe(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x7f || c == '/' || c == '@' || c == '?' || c == '#' || c == '\\' || c == '%') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostra;
  fuzz::FuzzInput in(data, size);
  const bool host_only = in.Byte() % 2 == 1;
  const std::string text = in.Rest();
  if (host_only) {
    if (tcpproxy::ValidHostPort(text)) fuzz::Check(authoritySafe(text), "an accepted host is not authority-safe");
    return 0;
  }
  auto relay = tcpproxy::DecodeGetRelayAnswer(text, "ip=100.64.0.1&port=22");
  if (relay.ok()) {
    std::string_view authority = *relay;
    if (authority.starts_with("https://")) {
      authority.remove_prefix(8);
      if (authority.ends_with("/")) authority.remove_suffix(1);
    }
    fuzz::Check(tcpproxy::ValidHostPort(authority), "an accepted relay fails the host check");
    fuzz::Check(authoritySafe(std::string(authority)), "an accepted relay is not authority-safe");
  } else {
    fuzz::Check(!relay.error().Text().empty(), "a refused answer has no message");
  }
  return 0;
}

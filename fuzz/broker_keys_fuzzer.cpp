// Fuzzes the checks of registered broker keys. With the first byte even the
// rest is a key entry, its five fields separated by NUL bytes (akey, PEM
// private key, kid, expiry in decimal, refresh token), run through
// ValidateBrokerPrivateKeyEntry; with it odd the rest is a refresh token's
// payload for checkRefreshToken, checked against a fixed akey.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "internal/broker/key_entry.h"

using namespace ostra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const TimePoint now = std::chrono::system_clock::from_time_t(1700000000);
  fuzz::FuzzInput in(data, size);
  const uint8_t mode = in.Byte();
  const std::string rest = in.Rest();
  broker::BrokerPrivateKeyEntry e;
  if (mode & 1) {
    e.Akey = "OA1234567890ABCDEFGH";
    std::vector<Error> problems = broker::checkRefreshToken(rest, e, {}, now);
    for (const Error& p : problems) fuzz::Check(static_cast<bool>(p), "an empty problem");
    return 0;
  }
  std::vector<std::string> f = fuzz::Split(rest, '\0');
  f.resize(5);
  e.Akey = f[0];
  e.PrivateKey = f[1];
  e.Kid = f[2];
  e.Exp = std::strtoll(f[3].c_str(), nullptr, 10);
  e.RefreshToken = f[4];
  auto [ok, problems] = broker::ValidateBrokerPrivateKeyEntry(e, now);
  fuzz::Check(ok == problems.empty(), "validity disagrees with the list of problems");
  for (const Error& p : problems) fuzz::Check(static_cast<bool>(p), "an empty problem");
  if (ok) fuzz::Check(broker::validateAkey(e.Akey), "a valid entry with an invalid akey");
  // The stored form (as the key store writes it) reads back.
  const std::string stored = broker::ToJSON(e).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  Result<broker::BrokerPrivateKeyEntry> back = broker::FromJSON(nlohmann::json::parse(stored));
  fuzz::Check(back.ok() && back->Exp == e.Exp, "a key entry's stored form does not read back");
  return 0;
}

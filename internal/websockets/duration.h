// FormatDuration writes a duration the way the logs show durations:
// "0s", "1.5s", "10s", "1m0s", "1h2m3s", "250ms", "40µs", "7ns".
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/clock.h"

namespace ostra::websockets {

// FormatFraction renders whole.frac with the fraction's trailing zeros removed (digits: fraction width).
inline std::string FormatFraction(uint64_t whole, uint64_t frac, int digits) {
  std::string s = std::to_string(whole);
  if (frac == 0) return s;
  std::string f = std::to_string(frac);
  f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  return s + "." + f;
}

inline std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-ns) : static_cast<uint64_t>(ns);
  if (u == 0) return "0s";
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + FormatFraction(u / 1000, u % 1000, 3) + "\xC2\xB5s";
  if (u < 1000000000) return sign + FormatFraction(u / 1000000, u % 1000000, 6) + "ms";
  uint64_t secs = u / 1000000000, frac = u % 1000000000;
  uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + FormatFraction(s, frac, 9) + "s";
}

}  // namespace ostra::websockets

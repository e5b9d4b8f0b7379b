// The machine's local time of a moment: its calendar fields and the local
// zone's offset from UTC at that moment, by the operating system's zone rules.
#pragma once

#include <ctime>

namespace ostra::brokerapiclient {

struct LocalTime {
  std::tm fields{};
  long utc_offset_seconds = 0;  // east of UTC is positive
};

// LocalTimeOf returns the local time of `secs` (seconds since the epoch).
LocalTime LocalTimeOf(time_t secs);

}  // namespace ostra::brokerapiclient

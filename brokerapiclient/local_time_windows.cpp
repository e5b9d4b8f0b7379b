// Local time on Windows: the C runtime's zone (TZ when set, otherwise the
// system's time zone). The runtime's struct tm has no offset field, and its
// time functions refuse moments before 1970, so the offset is worked out from
// the local and the UTC fields of the same moment (at most a day apart).
#include "brokerapiclient/local_time.h"

namespace ostra::brokerapiclient {

LocalTime LocalTimeOf(time_t secs) {
  LocalTime t;
  std::tm utc{};
  if (gmtime_s(&utc, &secs) != 0) return t;
  if (localtime_s(&t.fields, &secs) != 0) {
    t.fields = utc;  // no zone information: show UTC, offset 0
    return t;
  }
  const std::tm& local = t.fields;
  long days = local.tm_yday - utc.tm_yday;
  if (local.tm_year != utc.tm_year) days = local.tm_year > utc.tm_year ? 1 : -1;
  t.utc_offset_seconds = days * 86400 + (local.tm_hour - utc.tm_hour) * 3600L + (local.tm_min - utc.tm_min) * 60L +
                         (local.tm_sec - utc.tm_sec);
  return t;
}

}  // namespace ostra::brokerapiclient

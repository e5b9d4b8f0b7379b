// Local time on Linux: the C library's zone rules (TZ, /etc/localtime).
#include "brokerapiclient/local_time.h"

namespace ostra::brokerapiclient {

LocalTime LocalTimeOf(time_t secs) {
  LocalTime t;
  localtime_r(&secs, &t.fields);
  t.utc_offset_seconds = t.fields.tm_gmtoff;
  return t;
}

}  // namespace ostra::brokerapiclient

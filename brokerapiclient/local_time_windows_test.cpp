// The date line on Windows: the C runtime's zone from TZ in its own form
// ("<name><hours west of UTC>[:<minutes>]"), offsets east and west of UTC
// and in half hours, checked against dates worked out by hand.
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>

#include "brokerapiclient/signing.h"
#include "brokerapiclient/testing/env.h"

namespace ostra::brokerapiclient {
namespace {

TEST(LocalTimeWindows, DateLineFollowsTheZoneOfTZ) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    time_t secs;
    const char* want;
  } cases[] = {
      {"IST-5:30", 1700000000, "Wed, 15 Nov 2023 03:43:20 +0530"},
      {"NST3:30", 0, "Wed, 31 Dec 1969 20:30:00 -0330"},
      {"UTC0", 951782400, "Tue, 29 Feb 2000 00:00:00 +0000"},
      {"PST8", 1719792000, "Sun, 30 Jun 2024 16:00:00 -0800"},
  };
  for (const Case& c : cases) {
    ostra::testing::SetEnv("TZ", c.tz);
    _tzset();
    EXPECT_EQ(FormatRFC1123Z(std::chrono::system_clock::from_time_t(c.secs)), c.want) << c.tz;
  }
  if (old) {
    ostra::testing::SetEnv("TZ", saved);
  } else {
    ostra::testing::UnsetEnv("TZ");
  }
  _tzset();
}

}  // namespace
}  // namespace ostra::brokerapiclient

// The date line of canonical requests in several time zones, checked
// against the date command-line tool (IANA zone names in TZ are a C library
// feature of Linux).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "brokerapiclient/signing.h"
#include "brokerapiclient/testing/command.h"
#include "brokerapiclient/testing/openssl_reference.h"

namespace ostra::brokerapiclient {
namespace {

using ostra::testing::ReferenceSha512Hex;
using ostra::testing::RunTool;

// ScopedTZ sets the process's time zone for one test.
class ScopedTZ {
 public:
  // The old value is copied before setenv replaces it. tzset makes the C library reread TZ, which
  // localtime_r alone need not do.
  explicit ScopedTZ(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // The destructor puts back the previous TZ, or removes it if there was none, and calls tzset
  // again so later tests see the original zone.
  ~ScopedTZ() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(Canon, PostOfTwoByteBodyToMixedCaseHostWithPort) {
  auto url = URL::Parse("https://Broker.EXAMPLE.com:8443/brokerapi/api_v1/route");
  ASSERT_TRUE(url.ok());
  // The extra 999 ms checks that the date line truncates to 1700000000 rather than rounding up to
  // the next second.
  TimePoint t = std::chrono::system_clock::from_time_t(1700000000) + std::chrono::milliseconds(999);
  std::vector<std::string> lines;
  {
    ScopedTZ tz("Asia/Kolkata");
    lines = Canon("post", "{}", *url, t);
  }
  ASSERT_EQ(lines.size(), 7u);
  // "date -R" prints the same RFC 1123 form with a numeric zone, followed by a line feed, hence
  // the "\n" added before comparing.
  std::string date = RunTool({"env", "TZ=Asia/Kolkata", "date", "-R", "-d", "@1700000000"});
  EXPECT_EQ(lines[0] + "\n", date);
  EXPECT_EQ(lines[1], "POST");
  EXPECT_EQ(lines[2], "broker.example.com");
  EXPECT_EQ(lines[3], "/brokerapi/api_v1/route");
  // The URL has no query, so the raw query line is empty.
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], ReferenceSha512Hex("{}"));
  EXPECT_EQ(lines[6], ReferenceSha512Hex(""));
  std::string joined = JoinCanon(lines);
  // Seven lines joined with single line feeds give exactly six, with none at the end.
  EXPECT_EQ(std::count(joined.begin(), joined.end(), '\n'), 6);
  EXPECT_NE(joined.back(), '\n');
}

TEST(Canon, DateLineInZonesWestAndEastOfUTC) {
  // St_Johns and Chatham have offsets with 30 and 45 minutes, one west and one east of UTC. UTC
  // checks the "+0000" case.
  for (const char* zone : {"America/St_Johns", "UTC", "Pacific/Chatham"}) {
    ScopedTZ tz(zone);
    // The moments are the epoch, 29 Feb 2000 00:00 UTC and 1 Jul 2024 00:00 UTC. In the western
    // zone, the first and last fall on the previous local day.
    for (time_t secs : {time_t(0), time_t(951782400), time_t(1719792000)}) {
      std::string want = RunTool({"env", std::string("TZ=") + zone, "date", "-R", "-d", "@" + std::to_string(secs)});
      EXPECT_EQ(FormatRFC1123Z(std::chrono::system_clock::from_time_t(secs)) + "\n", want) << zone << " " << secs;
    }
  }
}

}  // namespace
}  // namespace ostra::brokerapiclient

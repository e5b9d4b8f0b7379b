// Canonical request lines and signatures, checked against the openssl and
// date command-line tools.
#include "brokerapiclient/signing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "brokerapiclient/encoding.h"
#include "brokerapiclient/testing/command.h"

namespace ostra::brokerapiclient {
namespace {

using ostra::testing::RunTool;

// opensslDigest returns the hex digest printed by `openssl dgst` for input.
std::string opensslDigest(const std::string& input, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"openssl", "dgst", "-sha512", "-r"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  std::string out = RunTool(argv, input);
  return out.substr(0, out.find(' '));
}

// ScopedTZ sets the process's time zone for one test.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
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
  TimePoint t = std::chrono::system_clock::from_time_t(1700000000) + std::chrono::milliseconds(999);
  std::vector<std::string> lines;
  {
    ScopedTZ tz("Asia/Kolkata");
    lines = Canon("post", "{}", *url, t);
  }
  ASSERT_EQ(lines.size(), 7u);
  std::string date = RunTool({"env", "TZ=Asia/Kolkata", "date", "-R", "-d", "@1700000000"});
  EXPECT_EQ(lines[0] + "\n", date);
  EXPECT_EQ(lines[1], "POST");
  EXPECT_EQ(lines[2], "broker.example.com");
  EXPECT_EQ(lines[3], "/brokerapi/api_v1/route");
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], opensslDigest("{}", {}));
  EXPECT_EQ(lines[6], opensslDigest("", {}));
  std::string joined = JoinCanon(lines);
  EXPECT_EQ(std::count(joined.begin(), joined.end(), '\n'), 6);
  EXPECT_NE(joined.back(), '\n');
}

TEST(Canon, DateLineInZonesWestAndEastOfUTC) {
  for (const char* zone : {"America/St_Johns", "UTC", "Pacific/Chatham"}) {
    ScopedTZ tz(zone);
    for (time_t secs : {time_t(0), time_t(951782400), time_t(1719792000)}) {
      std::string want = RunTool({"env", std::string("TZ=") + zone, "date", "-R", "-d", "@" + std::to_string(secs)});
      EXPECT_EQ(FormatRFC1123Z(std::chrono::system_clock::from_time_t(secs)) + "\n", want) << zone << " " << secs;
    }
  }
}

TEST(Canon, QueryAndPathAreTakenAsSent) {
  auto url = URL::Parse("https://h/brokerapi/api_v1/.well-known?ikey=I%2B1&kid=k");
  ASSERT_TRUE(url.ok());
  auto lines = Canon("GET", "", *url);
  EXPECT_EQ(lines[3], "/brokerapi/api_v1/.well-known");
  EXPECT_EQ(lines[4], "ikey=I%2B1&kid=k");
  EXPECT_EQ(lines[5], lines[6]);
}

TEST(Sign, MatchesOpensslHmac) {
  const std::string canon = "Tue, 14 Nov 2023 22:13:20 +0000\nPOST\nh\n/p\n\nabc\ndef";
  struct Case {
    std::string ikey, skey;
  };
  for (const Case& c : {Case{"", ""}, Case{"DIWJ8X6AEYOR5OMC6TQ1", "Zh5eGmUq9zpfQnyUIu5OL9iWoMMv5ecmkFvsaXtV"}}) {
    std::string hex = opensslDigest(canon, {"-hmac", c.skey});
    std::string want = "Basic " + RunTool({"openssl", "base64", "-A"}, c.ikey + ":" + hex);
    EXPECT_EQ(Sign(canon, c.ikey, c.skey), want) << c.ikey;
  }
  // With empty keys the value is Base64 of 129 bytes: 172 characters, no padding.
  std::string empty = Sign(canon, "", "");
  EXPECT_EQ(empty.size(), 6u + 172u);
  EXPECT_EQ(empty.find('='), std::string::npos);
}

TEST(Encoding, Base64URLRoundTripAndErrors) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "\xff\xfe\xfd"}) {
    auto back = Base64URLDecode(Base64URLEncode(s));
    ASSERT_TRUE(back.ok()) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(Base64URLDecode("ab=").error().Text(), "illegal base64 data at input byte 2");
  EXPECT_EQ(Base64URLDecode("a+b").error().Text(), "illegal base64 data at input byte 1");
  EXPECT_FALSE(Base64URLDecode("abcde").ok());
}

}  // namespace
}  // namespace ostra::brokerapiclient

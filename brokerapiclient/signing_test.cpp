// Canonical request lines and signatures, checked against values computed
// with OpenSSL's generic interfaces.
#include "brokerapiclient/signing.h"

#include <gtest/gtest.h>

#include "brokerapiclient/encoding.h"
#include "brokerapiclient/testing/openssl_reference.h"

namespace ostra::brokerapiclient {
namespace {

using ostra::testing::ReferenceBase64;
using ostra::testing::ReferenceHmacSha512Hex;

// The path comes back as sent, and the query keeps its escape: %2B is not turned back into '+'.
TEST(Canon, QueryAndPathAreTakenAsSent) {
  auto url = URL::Parse("https://h/brokerapi/api_v1/.well-known?ikey=I%2B1&kid=k");
  ASSERT_TRUE(url.ok());
  auto lines = Canon("GET", "", *url);
  EXPECT_EQ(lines[3], "/brokerapi/api_v1/.well-known");
  EXPECT_EQ(lines[4], "ikey=I%2B1&kid=k");
  // For this GET, the line after the query and the one after it must be equal.
  EXPECT_EQ(lines[5], lines[6]);
}

TEST(Sign, MatchesReferenceHmac) {
  const std::string canon = "Tue, 14 Nov 2023 22:13:20 +0000\nPOST\nh\n/p\n\nabc\ndef";
  struct Case {
    std::string ikey, skey;
  };
  // The empty keys show that Sign still gives a well-formed value when there are no credentials.
  for (const Case& c : {Case{"", ""}, Case{"DIWJ8X6AEYOR5OMC6TQ1", "Zh5eGmUq9zpfQnyUIu5OL9iWoMMv5ecmkFvsaXtV"}}) {
    std::string hex = ReferenceHmacSha512Hex(c.skey, canon);
    std::string want = "Basic " + ReferenceBase64(c.ikey + ":" + hex);
    EXPECT_EQ(Sign(canon, c.ikey, c.skey), want) << c.ikey;
  }
  // With empty keys the value is Base64 of 129 bytes: 172 characters, no padding.
  std::string empty = Sign(canon, "", "");
  // 6 is the length of "Basic ". ":" plus 128 hex characters of a SHA-512 MAC is 129 bytes, which
  // is exactly 43 groups of 3. That gives 43 × 4 = 172 characters.
  EXPECT_EQ(empty.size(), 6u + 172u);
  EXPECT_EQ(empty.find('='), std::string::npos);
}

TEST(Encoding, Base64URLRoundTripAndErrors) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "\xff\xfe\xfd"}) {
    auto back = Base64URLDecode(Base64URLEncode(s));
    ASSERT_TRUE(back.ok()) << s;
    EXPECT_EQ(*back, s);
  }
  // 0xfb 0xff splits into 6-bit groups 62, 63 and 60 (the last one zero-filled). In the URL
  // alphabet these are '-', '_' and '8', with no '=' padding.
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(Base64URLDecode("ab=").error().Text(), "illegal base64 data at input byte 2");
  // '+' belongs only to the standard alphabet, so the URL decoder rejects it at its index.
  EXPECT_EQ(Base64URLDecode("a+b").error().Text(), "illegal base64 data at input byte 1");
  // Five characters leave one 6-bit group on its own, which cannot make up a whole byte.
  EXPECT_FALSE(Base64URLDecode("abcde").ok());
}

}  // namespace
}  // namespace ostra::brokerapiclient

// Normalising KVR addresses and decoding registration bodies.
#include "internal/configlistener/register_command.h"

#include <gtest/gtest.h>

#include "internal/configlistener/request_guard.h"

namespace ostra::configlistener {
namespace {

// On success a case checks the rewritten value. On failure only the start of the error is
// compared, because the URL parser's own message follows it.
TEST(EnsureHttpsOrEmpty, Table) {
  struct Case {
    std::string in, out, err;
  };
  const Case cases[] = {
      {"", "", ""},
      {"kvr.example", "https://kvr.example", ""},
      {"kvr.example:8443/path?q=1#frag", "https://kvr.example:8443", ""},
      {"https://kvr.example/a/b", "https://kvr.example", ""},
      {"ab://kvr.example:9/p?x", "ab://kvr.example:9", ""},
      {"https://user@kvr.example", "https://kvr.example", ""},
      {"http://kvr.example", "", "KVR hostname cannot start with http: http://kvr.example"},
      // Prefix tests are case-sensitive: the scheme is not recognised and "https://" goes in front.
      {"HTTPS://kvr.example", "https://HTTPS:", ""},
      {"kvr example", "", "error parsing https://kvr example: "},
  };
  for (const auto& c : cases) {
    std::string kvr = c.in;
    Error err = EnsureHttpsOrEmpty(&kvr);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.in << ": " << err.Text();
      EXPECT_EQ(kvr, c.out) << c.in;
    } else {
      ASSERT_TRUE(err) << c.in;
      EXPECT_EQ(err.Text().substr(0, c.err.size()), c.err) << c.in;
    }
  }
}

// Both null and a missing member give an empty kvr. The bad bodies are two objects, a trailing
// comma, an upper-case key, unclosed brackets, a top-level string, and an object as the value.
TEST(DecodeRegisterJSON, RefusesAnythingButOneStringMember) {
  EXPECT_EQ(decodeRegisterJSON(R"({"kvr":"a"})")->kvr, "a");
  EXPECT_EQ(decodeRegisterJSON(R"({"kvr":null})")->kvr, "");
  EXPECT_EQ(decodeRegisterJSON(R"({})")->kvr, "");
  for (const char* bad : {R"({"kvr":"a"} {"kvr":"b"})", R"({"kvr":"a",})", R"({"KVR":"a"})", "[[[[", "\"a\"",
                          R"({"kvr":{"x":1}})"}) {
    EXPECT_FALSE(decodeRegisterJSON(bad).ok()) << bad;
  }
  // 100 nested brackets pass the limit of 64, so the depth error is reported rather than a general
  // parse error.
  EXPECT_EQ(decodeRegisterJSON(std::string(100, '[') + std::string(100, ']')).error().Text(),
            "json: nesting too deep");
}

TEST(RelayOrigin, Table) {
  EXPECT_EQ(relayOrigin(""), "");
  EXPECT_EQ(relayOrigin("kvr.example"), "https://kvr.example");
  EXPECT_EQ(relayOrigin("https://KVR.example:443/x"), "https://kvr.example");
  EXPECT_EQ(relayOrigin("ab://kvr.example:8443"), "https://kvr.example:8443");
  EXPECT_EQ(relayOrigin("http://kvr.example"), "");
}

}  // namespace
}  // namespace ostra::configlistener

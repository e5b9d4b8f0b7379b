// URL parsing: the strict request-URI form and the lenient form.
#include "brokerapiclient/url.h"

#include <gtest/gtest.h>

namespace ostra::brokerapiclient {
namespace {

// Each case gives either the exact error text or the expected scheme, host, path and raw query;
// fields left out default to "".
TEST(URL, ParseRequestURI) {
  struct Case {
    const char* in;
    std::string err;  // expected error text, or "" for success
    std::string scheme = "", host = "", path = "", query = "";
  };
  // Some rows pin edge rules: "#f" stays in the query because the request form does not split
  // fragments, "user:pw" is kept out of host, and "HTTP:" shows the authority ending at the first
  // '/'.
  const Case cases[] = {
      {"https://broker.example", "", "https", "broker.example", "", ""},
      {"ab://Broker.Example:8443/x/y?q=1#f", "", "ab", "Broker.Example:8443", "/x/y", "q=1#f"},
      {"https://[::1]:443/p", "", "https", "[::1]:443", "/p", ""},
      {"https://user:pw@h/p%20q", "", "https", "h", "/p q", ""},
      {"/only/path", "", "", "", "/only/path", ""},
      {"HTTPS://h", "", "https", "h", "", ""},
      {"https://HTTP://host", "", "https", "HTTP:", "//host", ""},
      {"https://h:abc", R"(parse "https://h:abc": invalid port ":abc" after host)"},
      {"https://a b", R"(parse "https://a b": invalid character " " in host name)"},
      {"https://h/%zz", R"(parse "https://h/%zz": invalid URL escape "%zz")"},
      {"https://[::1", R"(parse "https://[::1": missing ']' in host)"},
      {"https://h\x01", R"(parse "https://h\x01": net/url: invalid control character in URL)"},
      {"relative/path", R"(parse "relative/path": invalid URI for request)"},
      {"", R"(parse "": empty url)"},
      {":nope", R"(parse ":nope": missing protocol scheme)"},
      {"https://u{@h", R"(parse "https://u{@h": net/url: invalid userinfo)"},
  };
  for (const auto& c : cases) {
    auto u = URL::ParseRequestURI(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(u.ok()) << c.in;
      EXPECT_EQ(u.error().Text(), c.err) << c.in;
      continue;
    }
    // The error text is printed when a case that should pass fails.
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.error().Text();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->raw_query, c.query) << c.in;
  }
}

// The lenient form accepts "" and relative paths and unescapes the fragment ("%21" becomes "!");
// "1a:b" has no scheme because it starts with a digit, so the colon in its first segment is
// refused.
TEST(URL, ParseIsLenient) {
  auto empty = URL::Parse("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->host, "");
  auto frag = URL::Parse("https://h:1/p?q#frag%21");
  ASSERT_TRUE(frag.ok());
  EXPECT_EQ(frag->raw_query, "q");
  EXPECT_EQ(frag->fragment, "frag!");
  auto rel = URL::Parse("some/relative");
  ASSERT_TRUE(rel.ok());
  EXPECT_EQ(rel->path, "some/relative");
  auto colon = URL::Parse("1a:b");
  ASSERT_FALSE(colon.ok());
  EXPECT_EQ(colon.error().Text(), R"(parse "1a:b": first path segment in URL cannot contain colon)");
}

// Hostname and Port read host directly, so the cases set it without parsing; "h:" shows an empty
// port after a bare colon.
TEST(URL, HostnameAndPort) {
  struct Case {
    const char* host;
    const char* hostname;
    const char* port;
  };
  const Case cases[] = {
      {"h", "h", ""}, {"h:8443", "h", "8443"}, {"[::1]:443", "::1", "443"}, {"[::1]", "::1", ""}, {"h:", "h", ""},
  };
  for (const auto& c : cases) {
    URL u;
    u.host = c.host;
    EXPECT_EQ(u.Hostname(), c.hostname) << c.host;
    EXPECT_EQ(u.Port(), c.port) << c.host;
  }
}

}  // namespace
}  // namespace ostra::brokerapiclient

// Relay address parsing, query encoding, host/port splitting, cookie forms and times.
#include <gtest/gtest.h>

#include "internal/websockets/cookies.h"
#include "internal/websockets/relayurl.h"

namespace ostra::websockets {
namespace {

// An empty err means the case must parse. Otherwise the exact error text is compared and the
// fields are ignored.
TEST(ParseURL, Table) {
  struct Case {
    std::string in, scheme, host, path, query, err;
  } cases[] = {
      {"https://relay.example", "https", "relay.example", "", "", ""},
      {"HTTPS://relay.example:8443/x?a=1#f", "https", "relay.example:8443", "/x", "a=1", ""},
      {"relay.example", "", "", "relay.example", "", ""},
      {"127.0.0.1:443", "", "", "127.0.0.1:443", "", ""},
      {"relay.example:8443", "relay.example", "", "", "", ""},
      {"https://[::1]:9/", "https", "[::1]:9", "/", "", ""},
      {"https://u:p@h.example/", "https", "h.example", "/", "", ""},
      {":nope", "", "", "", "", "parse \":nope\": missing protocol scheme"},
      {"https://bad host", "", "", "", "", "parse \"https://bad host\": invalid character \" \" in host name"},
      {"https://h:8x/", "", "", "", "", "parse \"https://h:8x/\": invalid port \":8x\" after host"},
      {"https://h\n", "", "", "", "", "parse \"https://h\\n\": net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(u.ok()) << c.in;
      EXPECT_EQ(u.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.error().Text();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->raw_query, c.query) << c.in;
  }
}

TEST(URL, PartsAndText) {
  auto u = ParseURL("https://[::1]:8443/p?q=1");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->String(), "https://[::1]:8443/p?q=1");
  // This opaque URL prints back unchanged.
  EXPECT_EQ(ParseURL("host:22")->String(), "host:22");
  // A host-less URL whose path starts with "//" prints back as the same URL.
  auto odd = ParseURL("////");
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(ParseURL(odd->String())->path, odd->path);
}

TEST(EncodeQuery, SortsKeysAndEscapes) {
  // After sorting, the keys run "a b", "lport", "path", "ver". Spaces become '+', '&' becomes %26,
  // '=' becomes %3D, '/' becomes %2F, and the bytes of 'é' become %C3%A9.
  EXPECT_EQ(EncodeQuery({{"ver", "2.0.9"}, {"path", "/callback"}, {"lport", "1"}, {"a b", "x&y=z é"}}),
            "a+b=x%26y%3Dz+%C3%A9&lport=1&path=%2Fcallback&ver=2.0.9");
}

TEST(SplitHostPort, Table) {
  struct Case {
    std::string in, host, port, err;
  } cases[] = {
      {"h:22", "h", "22", ""},
      {"[::1]:22", "::1", "22", ""},
      {"h:", "h", "", ""},
      {"h", "", "", "address h: missing port in address"},
      {"a:b:c", "", "", "address a:b:c: too many colons in address"},
      {"[::1:22", "", "", "address [::1:22: missing ']' in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
  };
  // "h:" succeeds with an empty port. "a:b:c" fails because the host before the last colon still
  // holds a colon.
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Text(), c.err);
    } else {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    }
  }
}

TEST(RFC3339, RoundTripAndRejects) {
  auto now = std::chrono::system_clock::now();
  auto text = FormatRFC3339(now);
  auto back = ParseRFC3339(text);
  ASSERT_TRUE(back.ok()) << text;
  // Only whole seconds are compared, since FormatRFC3339 drops the fraction.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count(),
            std::chrono::duration_cast<std::chrono::seconds>(back->time_since_epoch()).count());
  auto fixed = ParseRFC3339("2025-03-14T01:02:03.5+01:30");
  ASSERT_TRUE(fixed.ok());
  // This is 2025-03-13T23:32:03.5 UTC: 1741824000 for that midnight, plus 84723 s, plus 500 ms.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(fixed->time_since_epoch()).count(),
            1741908723500);
  // "3024-02-29" is a valid date but lies past the clock limit, and 1600 lies before it. The other
  // rejects are short text, a missing zone, month 13, a space for 'T', trailing junk and a
  // non-digit year.
  for (std::string bad : {"3024-02-29t04:56:59Z", "1600-01-01T00:00:00Z", "", "2025-03-14", "2025-03-14T01:02:03", "2025-13-14T01:02:03Z", "2025-03-14 01:02:03Z",
                          "2025-03-14T01:02:03Zjunk", "x025-03-14T01:02:03Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
}

TEST(Cookies, SerialiseAndParseBack) {
  std::vector<Cookie> cookies = {{"a", "1"}, {"b", "has space"}, {"c", "x;\"\\y"}, {"bad name", "v"}};
  // The expected text drops the bad name, strips ';', '"' and '\' from a value, and quotes a value
  // that holds a space.
  EXPECT_EQ(serializeCookies(cookies), "a=1; b=\"has space\"; c=xy; ");
  auto back = unserializeCookies("a=1; b=\"has space\";  c = x=y ;noeq; =v; q=\"", logutil::DiscardLogger());
  // Of the six parts, "noeq" and "=v" yield nothing. " c = x=y " keeps "x=y" after the first '=',
  // and a lone '"' survives as the value.
  ASSERT_EQ(back.size(), 4u);
  EXPECT_EQ(back[0].name, "a");
  EXPECT_EQ(back[1].value, "has space");
  EXPECT_EQ(back[2].name, "c");
  EXPECT_EQ(back[2].value, "x=y");
  EXPECT_EQ(back[3].value, "\"");
  EXPECT_TRUE(back[0].secure && back[0].http_only);
  EXPECT_TRUE(unserializeCookies("", logutil::DiscardLogger()).empty());
}

TEST(CookieJar, HostOnlySecureAndReplacement) {
  CookieJar jar;
  URL relay = *ParseURL("https://relay.example:8443/");
  // The cookies are set on relay.example:8443. The checks below show that the port does not
  // restrict them, that the secure cookie "s" is withheld over http, that another host gets
  // nothing, and that "s=3" replaces "s=1" in the same position.
  jar.SetCookies(relay, {{"s", "1", true, true}, {"p", "2"}});
  jar.SetCookies(relay, {{"s", "3", true, true}});
  EXPECT_EQ(jar.Header(*ParseURL("https://relay.example/")), "s=3; p=2");
  EXPECT_EQ(jar.Header(*ParseURL("http://relay.example/")), "p=2");
  EXPECT_EQ(jar.Header(*ParseURL("https://other.example/")), "");
  // Max-Age=0 removes "p", and the quotes around "v" are stripped.
  jar.SetFromHeader(relay, "p=; Max-Age=0");
  jar.SetFromHeader(relay, "n=\"v\"; Path=/; Secure; HttpOnly");
  EXPECT_EQ(jar.Header(relay), "s=3; n=v");
}

}  // namespace
}  // namespace ostra::websockets

// Target-broker parsing and the three broker clients.
#include "internal/broker/broker.h"

#include <gtest/gtest.h>

#include "brokerapiclient/testing/tls_fixture.h"

namespace ostra::broker {
namespace {

// Each case gives an input and then either an exact error text or the expected type and URL. Error
// cases check only the message; success cases check both fields.
TEST(ParseURL, Table) {
  struct Case {
    std::string in;
    std::string type, url, err;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"ab://broker.example.com", kRemoteBroker, "https://broker.example.com", ""},
      {"ab://broker.example.com:8443/x?ab://y", kRemoteBroker, "https://broker.example.com:8443/x?ab://y", ""},
      {"broker.example.com", kLocalBroker, "https://broker.example.com", ""},
      {"https://broker.example.com/path", kLocalBroker, "https://broker.example.com/path", ""},
      {"http://broker.example.com", "", "", "target broker cannot start with http: http://broker.example.com"},
      // The refusal is case-sensitive: these get "https://" put in front.
      {"HTTP://broker.example.com", kLocalBroker, "https://HTTP://broker.example.com", ""},
      {"Ab://broker", kLocalBroker, "https://Ab://broker", ""},
      {"broker:abc", "", "", R"(parse "https://broker:abc": invalid port ":abc" after host)"},
      {"bro ker", "", "", R"(parse "https://bro ker": invalid character " " in host name)"},
      {"ab://h/%zz", "", "", R"(parse "ab://h/%zz": invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    auto r = ParseURL(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Text(), c.err) << c.in;
      continue;
    }
    // On failure the error text is printed to show why the case did not parse.
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(r->type, c.type) << c.in;
    EXPECT_EQ(r->url, c.url) << c.in;
  }
}

// Route is called with nullptr, which works because local clients never read the request. The
// expected route host keeps the port and drops the path.
TEST(New, TypesAndLocalRoute) {
  struct Case {
    std::string type, url;
    std::string err;
    std::string route_host;  // local brokers only
  };
  // An empty type and an empty URL still give a client, whose route host is empty. "remotebroker"
  // differs from kRemoteBroker only in case and is refused.
  const Case cases[] = {
      {"", "", "", ""},
      {kLocalBroker, "https://lookup.example:8443/x", "", "lookup.example:8443"},
      {"", "https://lookup.example", "", "lookup.example"},
      {"remotebroker", "https://b", "Unknown brokerType in broker.New()", ""},
      {"LocalBroker", "https://b", "Unknown brokerType in broker.New()", ""},
      {kLocalBroker, "https://b:x", R"(parse "https://b:x": invalid port ":x" after host)", ""},
  };
  for (const auto& c : cases) {
    auto client = New(c.type, c.url);
    if (!c.err.empty()) {
      ASSERT_FALSE(client.ok()) << c.type;
      EXPECT_EQ(client.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(client.ok()) << client.error().Text();
    EXPECT_EQ((*client)->BrokerType(), c.type);
    EXPECT_EQ((*client)->URL(), c.url);
    auto route = (*client)->Route(nullptr);
    ASSERT_FALSE(route.err) << route.err.Text();
    EXPECT_EQ(route.response->Stat.GetValue(), "OK");
    EXPECT_EQ(route.response->Hostname.GetValue(), c.route_host);
    EXPECT_FALSE(route.response->Akey.IsSet());
  }
}

// A remote broker asks the broker API at the URL's host, trusting only the
// built-in roots: a server with a throw-away certificate is refused.
TEST(New, RemoteBrokerRoutesThroughTheBrokerAPI) {
  // The server's certificate comes from a test CA that is not among the client's built-in roots,
  // so the TLS handshake is expected to fail.
  auto ca = ostra::testing::MakeTestCA();
  ostra::testing::RecordingHTTPSServer server(ca);
  auto parsed = ParseURL("ab://" + server.HostPort());
  ASSERT_TRUE(parsed.ok());
  auto client = New(parsed->type, parsed->url);
  ASSERT_TRUE(client.ok());
  EXPECT_EQ((*client)->BrokerType(), kRemoteBroker);
  api::RouteRequest req;
  req.Ip.Set("100.64.0.9");
  req.Tokens.Set({});
  auto route = (*client)->Route(&req);
  ASSERT_TRUE(route.err);
  EXPECT_FALSE(route.response.has_value());
  EXPECT_NE(route.err.Text().find("Post \"https://" + server.HostPort() + "/brokerapi/api_v1/route\""),
            std::string::npos)
      << route.err.Text();
  // The server recorded no request, so the failure happened before any HTTP request was handled.
  EXPECT_TRUE(server.Requests().empty());
  // Invalid requests are refused before anything is sent.
  api::RouteRequest bad;
  EXPECT_EQ((*client)->Route(&bad).err.Text(), "Ip not set, but is required");
}

// Apart from Route's exact message, only the presence of an error is checked, because the other
// operations share noAPI's message. The nullptr requests are never read.
TEST(NullBroker, FindsNoRouteAndHasNoAPI) {
  ClientPtr null = NewNullBrokerClient();
  EXPECT_EQ(null->BrokerType(), "");
  EXPECT_EQ(null->URL(), "");
  api::RouteRequest req;
  EXPECT_EQ(null->Route(&req).err.Text(), "null address broker client cannot find route");
  EXPECT_TRUE(null->CheckAlive().err);
  EXPECT_TRUE(null->Reserve(nullptr).err);
  EXPECT_TRUE(null->RegisterUser(nullptr).err);
  EXPECT_TRUE(null->IntegrationAdd(nullptr).err);
  EXPECT_TRUE(null->WellKnown(api::StringType("k"), api::StringType("i")).err);
}

}  // namespace
}  // namespace ostra::broker

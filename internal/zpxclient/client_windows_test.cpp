// The agent's HTTPS trust on Windows, against a real TLS server on
// 127.0.0.1: with no authority configured, the roots of the system's ROOT
// store are trusted (and nothing else); a configured authority is the only
// one trusted, whatever the store holds.
#include <gtest/gtest.h>

#include "brokerapiclient/testing/tls_fixture.h"
#include "brokerapiclient/testing/windows_trust.h"
#include "internal/logutil/logger.h"
#include "internal/zpxclient/client.h"

namespace ostra::zpxclient {
namespace {

using ostra::testing::MakeTestCA;
using ostra::testing::RecordingHTTPSServer;
using ostra::testing::ScopedUserRoot;

TEST(SystemTrustWindows, TheStoresRootsAreTrustedWhenNoAuthorityIsConfigured) {
  const auto server_ca = MakeTestCA();
  const auto other_ca = MakeTestCA();
  RecordingHTTPSServer server(server_ca);
  server.SetResponse(204, "");
  const int port = std::stoi(server.HostPort().substr(server.HostPort().find(':') + 1));
  auto alive = [&](const std::string& ca_pem) {
    zpxHttpClient client("https://127.0.0.1", port, port, ca_pem, logutil::DiscardLogger());
    return client.isZpxAlive(port);
  };
  // The server's authority is not in the store yet: refused, unless configured.
  EXPECT_FALSE(alive(""));
  EXPECT_TRUE(alive(server_ca.ca_cert_pem)) << "the stand-in server is not reachable";

  ScopedUserRoot root(server_ca.ca_cert_pem);
  ASSERT_TRUE(root.Added()) << "the current user's ROOT store refused the test authority";
  EXPECT_TRUE(alive(""));
  // A configured authority replaces the store's roots.
  EXPECT_FALSE(alive(other_ca.ca_cert_pem));
}

}  // namespace
}  // namespace ostra::zpxclient

// The broker transport's trust on Windows: the given roots only, never the
// roots of the system's ROOT store, against a real TLS server on 127.0.0.1
// whose authority the test puts into the current user's store.
#include <gtest/gtest.h>

#include "brokerapiclient/https_transport.h"
#include "brokerapiclient/testing/tls_fixture.h"
#include "brokerapiclient/testing/windows_trust.h"

namespace ostra::brokerapiclient {
namespace {

using ostra::testing::MakeTestCA;

TEST(HTTPSTrustWindows, OnlyTheGivenRootsAreTrustedNeverTheSystemStore) {
  const auto store_ca = MakeTestCA();
  const auto given_ca = MakeTestCA();
  ostra::testing::RecordingHTTPSServer server(store_ca);
  server.SetResponse(200, "\"alive\"");
  ostra::testing::ScopedUserRoot root(store_ca.ca_cert_pem);
  ASSERT_TRUE(root.Added()) << "the current user's ROOT store refused the test authority";
  const std::string url = "https://" + server.HostPort() + "/brokerapi/_alive";

  auto through_store_ca = (*HTTPSTransport::Verifying(store_ca.ca_cert_pem))->Do("GET", url, {}, "");
  ASSERT_TRUE(through_store_ca.ok()) << "the stand-in server is not reachable: " << through_store_ca.error().Text();
  auto through_given_ca = (*HTTPSTransport::Verifying(given_ca.ca_cert_pem))->Do("GET", url, {}, "");
  ASSERT_FALSE(through_given_ca.ok()) << "a server signed by an authority of the system's store was trusted";
  EXPECT_NE(through_given_ca.error().Text().find("certificate"), std::string::npos) << through_given_ca.error().Text();
}

}  // namespace
}  // namespace ostra::brokerapiclient

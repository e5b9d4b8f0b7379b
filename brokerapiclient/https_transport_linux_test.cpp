// The trust of the broker API client's HTTPS transport on Linux: the given
// roots only, never the system's CA file or directory.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "brokerapiclient/https_transport.h"
#include "brokerapiclient/testing/command.h"
#include "brokerapiclient/testing/tls_fixture.h"

namespace ostra::brokerapiclient {
namespace {

// SubjectHashName returns the CA directory's file name for a certificate
// ("<subject hash>.0").
std::string SubjectHashName(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return "";
  char name[32];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
  X509_free(cert);
  return name;
}

// The system's CA file and directory (libcurl's built-in ones) are replaced,
// in a mount namespace of one thread, by a throwaway authority that signed the
// server: a transport given other roots must refuse the server, one given
// that authority must reach it.
TEST(HTTPSTrustTest, OnlyTheGivenRootsAreTrustedNeverTheSystemsCAFileOrDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  const auto system_ca = ostra::testing::MakeTestCA();
  const auto given_ca = ostra::testing::MakeTestCA();
  ostra::testing::RecordingHTTPSServer server(system_ca);
  server.SetResponse(200, "\"alive\"");
  const std::string dir = ostra::testing::TempDir();
  std::ofstream(dir + "/ca-certificates.crt") << system_ca.ca_cert_pem;
  std::ofstream(dir + "/" + SubjectHashName(system_ca.ca_cert_pem)) << system_ca.ca_cert_pem;
  const std::string url = "https://" + server.HostPort() + "/brokerapi/_alive";

  std::string setup_error;
  Result<std::string> through_system_ca = NewError("not run");
  Result<std::string> through_given_ca = NewError("not run");
  std::thread([&] {
    // unshare gives this thread alone a mount namespace of its own.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(dir.c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0) {
      setup_error = "mount namespace: " + std::string(strerror(errno));
      return;
    }
    through_system_ca = (*HTTPSTransport::Verifying(system_ca.ca_cert_pem))->Do("GET", url, {}, "");
    for (int i = 0; i < 2; i++) {  // also once the first connection has come and gone
      through_given_ca = (*HTTPSTransport::Verifying(given_ca.ca_cert_pem))->Do("GET", url, {}, "");
      if (through_given_ca.ok()) break;
    }
  }).join();
  ostra::testing::RemoveTree(dir);
  ASSERT_EQ(setup_error, "");
  ASSERT_TRUE(through_system_ca.ok()) << "the stand-in server is not reachable: " << through_system_ca.error().Text();
  ASSERT_FALSE(through_given_ca.ok()) << "a server signed by the system's authority was trusted";
  EXPECT_NE(through_given_ca.error().Text().find("certificate"), std::string::npos) << through_given_ca.error().Text();
}

}  // namespace
}  // namespace ostra::brokerapiclient

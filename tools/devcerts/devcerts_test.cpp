// Tests of the throw-away TLS material: a real handshake over an in-memory
// pair of connected BIOs verifies the server certificate against the
// authority for each loopback name, and fails against another run's
// authority or for another name.
#include "tools/devcerts/devcerts.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace ostra::devcerts {
namespace {

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

// Handshake runs a TLS handshake between a server using `server` and a client
// trusting only `trusted_ca_pem` and checking `name` (a host or an IP text).
// It returns the client's verification result (X509_V_OK on success).
long Handshake(const Material& server, const std::string& trusted_ca_pem, const std::string& name, bool ip) {
  CtxPtr sctx(SSL_CTX_new(TLS_server_method()));
  auto cert = ParseCert(server.cert_pem);
  auto key = ParseKey(server.key_pem);
  EXPECT_TRUE(cert.ok() && key.ok());
  EXPECT_EQ(SSL_CTX_use_certificate(sctx.get(), cert->get()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(sctx.get(), key->get()), 1);

  CtxPtr cctx(SSL_CTX_new(TLS_client_method()));
  auto ca = ParseCert(trusted_ca_pem);
  EXPECT_TRUE(ca.ok());
  X509_STORE_add_cert(SSL_CTX_get_cert_store(cctx.get()), ca->get());
  SSL_CTX_set_verify(cctx.get(), SSL_VERIFY_PEER, nullptr);

  SSL* s = SSL_new(sctx.get());
  SSL* c = SSL_new(cctx.get());
  BIO* server_bio = nullptr;
  BIO* client_bio = nullptr;
  EXPECT_EQ(BIO_new_bio_pair(&server_bio, 0, &client_bio, 0), 1);
  SSL_set_bio(s, server_bio, server_bio);
  SSL_set_bio(c, client_bio, client_bio);
  SSL_set_accept_state(s);
  SSL_set_connect_state(c);
  X509_VERIFY_PARAM* param = SSL_get0_param(c);
  if (ip) {
    X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
  }
  // Both ends take turns over the in-memory pair until the client is done:
  // connected, or refused the certificate (then it stops and the server waits).
  bool client_done = false;
  for (int turn = 0; turn < 100 && !client_done; turn++) {
    int rc = SSL_do_handshake(c);
    client_done = rc == 1 || SSL_get_error(c, rc) != SSL_ERROR_WANT_READ;
    (void)SSL_do_handshake(s);
  }
  EXPECT_TRUE(client_done);
  long result = SSL_get_verify_result(c);
  SSL_free(c);
  SSL_free(s);
  return result;
}

TEST(DevCerts, ServerCertificateVerifiesForEachLoopbackName) {
  auto m = Generate("devcerts test authority");
  ASSERT_TRUE(m.ok()) << m.error().Text();
  struct Case {
    std::string name;
    bool ip;
    long want;
  } cases[] = {
      {"localhost", false, X509_V_OK},
      {"127.0.0.1", true, X509_V_OK},
      {"::1", true, X509_V_OK},
      {"example.com", false, X509_V_ERR_HOSTNAME_MISMATCH},
      {"127.0.0.2", true, X509_V_ERR_IP_ADDRESS_MISMATCH},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Handshake(*m, m->ca_pem, c.name, c.ip), c.want) << c.name;
  }
}

TEST(DevCerts, EachRunMakesItsOwnAuthority) {
  auto a = Generate("devcerts test authority");
  auto b = Generate("devcerts test authority");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->ca_pem, b->ca_pem);
  // Same name, different keys and serials: b's authority does not vouch for a's server.
  EXPECT_NE(Handshake(*a, b->ca_pem, "localhost", false), X509_V_OK);
  auto ca_a = ParseCert(a->ca_pem);
  auto ca_b = ParseCert(b->ca_pem);
  ASSERT_TRUE(ca_a.ok() && ca_b.ok());
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(ca_a->get()), X509_get0_serialNumber(ca_b->get())), 0);
}

TEST(DevCerts, LifetimeSetsTheEndOfValidity) {
  auto m = Generate("short-lived", std::chrono::hours(2));
  ASSERT_TRUE(m.ok());
  auto cert = ParseCert(m->cert_pem);
  ASSERT_TRUE(cert.ok());
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(cert->get())), 1);
  EXPECT_EQ(days, 0);
  EXPECT_GT(secs, 7000);
  EXPECT_LE(secs, 7200);
}

TEST(DevCerts, ParseRefusesWhatIsNotPEM) {
  for (const std::string bad : {"", "not pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
    auto cert = ParseCert(bad);
    ASSERT_FALSE(cert.ok());
    EXPECT_NE(cert.error().Text().find("reading a certificate: "), std::string::npos);
    auto key = ParseKey(bad);
    ASSERT_FALSE(key.ok());
    EXPECT_NE(key.error().Text().find("reading a private key: "), std::string::npos);
  }
}

}  // namespace
}  // namespace ostra::devcerts

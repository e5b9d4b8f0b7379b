// Throw-away TLS material for tests: a certificate authority and a server
// certificate for 127.0.0.1 signed by it, made fresh in memory.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "internal/base/error.h"

namespace ostra::fakezpx {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

struct TestCerts {
  std::string ca_pem;                                // the authority's certificate, PEM
  std::unique_ptr<X509, X509Free> server_cert;      // for IP 127.0.0.1 and "localhost"
  std::unique_ptr<EVP_PKEY, PKeyFree> server_key;

  // Generate makes a new authority (P-256, valid for a day) and server certificate.
  static Result<std::shared_ptr<TestCerts>> Generate();
};

}  // namespace ostra::fakezpx

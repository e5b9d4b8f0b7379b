// Throw-away TLS material for the development tools and the tests: a fresh
// certificate authority and a server certificate for the loopback names
// ("localhost", 127.0.0.1, ::1) signed by it, made in memory with EC P-256
// keys and random serial numbers. Nothing made here is meant for real users.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/base/error.h"

namespace ostra::devcerts {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// Material is the PEM text of one authority and its server certificate.
struct Material {
  std::string ca_pem;    // the authority clients must trust
  std::string cert_pem;  // the server certificate
  std::string key_pem;   // the server's private key
};

// Generate makes a new authority named ca_name and a server certificate for
// the loopback names, both valid from an hour ago for `lifetime`.
Result<Material> Generate(const std::string& ca_name, std::chrono::seconds lifetime = std::chrono::hours(24));

// ParseCert and ParseKey read the first certificate or private key of a PEM text.
Result<X509Ptr> ParseCert(const std::string& pem);
Result<PKeyPtr> ParseKey(const std::string& pem);

// OpenSSLError returns the text of OpenSSL's error queue (and clears it).
std::string OpenSSLError();

}  // namespace ostra::devcerts

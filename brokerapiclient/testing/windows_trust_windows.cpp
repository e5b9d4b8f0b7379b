// The current user's ROOT store, for trust tests on Windows.
#include <windows.h>
#include <wincrypt.h>

#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>

#include "brokerapiclient/testing/windows_trust.h"
#include "tools/devcerts/devcerts.h"

namespace ostra::testing {
namespace {

// Any setup failure prints the step that failed to stderr and aborts, because a trust test cannot
// go on without its certificate.
void fail(const char* what) {
  std::fprintf(stderr, "windows_trust: %s failed\n", what);
  abort();
}

std::string derOf(const std::string& pem) {
  auto cert = devcerts::ParseCert(pem);
  if (!cert.ok()) fail("reading the certificate");
  unsigned char* der = nullptr;
  // With der starting as null, i2d_X509 allocates the output buffer itself; the bytes are copied
  // into the string and the buffer is then freed with OPENSSL_free.
  const int n = i2d_X509(cert->get(), &der);
  if (n <= 0) fail("encoding the certificate");
  std::string out(reinterpret_cast<char*>(der), size_t(n));
  OPENSSL_free(der);
  return out;
}

}  // namespace

// The DER bytes are kept in der_ so the destructor can find the same certificate; if the store
// cannot be opened, added_ stays false.
ScopedUserRoot::ScopedUserRoot(const std::string& pem) : der_(derOf(pem)) {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return;
  // With CERT_STORE_ADD_REPLACE_EXISTING, a copy already in the store is replaced and the call
  // still counts as added.
  added_ = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING,
                                            reinterpret_cast<const BYTE*>(der_.data()), DWORD(der_.size()),
                                            CERT_STORE_ADD_REPLACE_EXISTING, nullptr) != FALSE;
  CertCloseStore(store, 0);
}

ScopedUserRoot::~ScopedUserRoot() {
  // Only a certificate this object added is looked for and deleted.
  if (!added_) return;
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return;
  PCCERT_CONTEXT wanted = CertCreateCertificateContext(X509_ASN_ENCODING,
                                                       reinterpret_cast<const BYTE*>(der_.data()), DWORD(der_.size()));
  if (wanted != nullptr) {
    // CERT_FIND_EXISTING finds the store entry equal to the context built from der_.
    PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted, nullptr);
    if (found != nullptr) CertDeleteCertificateFromStore(found);  // frees found
    CertFreeCertificateContext(wanted);
  }
  CertCloseStore(store, 0);
}

}  // namespace ostra::testing

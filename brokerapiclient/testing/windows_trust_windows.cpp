// The current user's ROOT store and a bare HTTPS server over Winsock, for
// trust tests on Windows.
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>

#include "brokerapiclient/testing/windows_trust.h"
#include "tests/support/loopback.h"
#include "tools/devcerts/devcerts.h"

namespace ostra::testing {
namespace {

void fail(const char* what) {
  std::fprintf(stderr, "windows_trust: %s failed\n", what);
  abort();
}

std::string derOf(const std::string& pem) {
  auto cert = devcerts::ParseCert(pem);
  if (!cert.ok()) fail("reading the certificate");
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert->get(), &der);
  if (n <= 0) fail("encoding the certificate");
  std::string out(reinterpret_cast<char*>(der), size_t(n));
  OPENSSL_free(der);
  return out;
}

}  // namespace

ScopedUserRoot::ScopedUserRoot(const std::string& pem) : der_(derOf(pem)) {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return;
  added_ = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING,
                                            reinterpret_cast<const BYTE*>(der_.data()), DWORD(der_.size()),
                                            CERT_STORE_ADD_REPLACE_EXISTING, nullptr) != FALSE;
  CertCloseStore(store, 0);
}

ScopedUserRoot::~ScopedUserRoot() {
  if (!added_) return;
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return;
  PCCERT_CONTEXT wanted = CertCreateCertificateContext(X509_ASN_ENCODING,
                                                       reinterpret_cast<const BYTE*>(der_.data()), DWORD(der_.size()));
  if (wanted != nullptr) {
    PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted, nullptr);
    if (found != nullptr) CertDeleteCertificateFromStore(found);  // frees found
    CertFreeCertificateContext(wanted);
  }
  CertCloseStore(store, 0);
}

NoContentHTTPSServer::NoContentHTTPSServer(const TestCA& ca) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  auto cert = devcerts::ParseCert(ca.server_cert_pem);
  auto key = devcerts::ParseKey(ca.server_key_pem);
  if (ctx == nullptr || !cert.ok() || !key.ok() || SSL_CTX_use_certificate(ctx, cert->get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key->get()) != 1) {
    fail("setting up the server's TLS");
  }
  auto listener = ListenLoopback();
  if (listener.fd < 0) fail("listening on 127.0.0.1");
  listener_ = listener.fd;
  port_ = listener.port;
  thread_ = std::thread([this, ctx] { serve(ctx); });
}

NoContentHTTPSServer::~NoContentHTTPSServer() {
  stop_ = true;
  thread_.join();
  closesocket(SOCKET(listener_));
}

void NoContentHTTPSServer::serve(void* context) {
  SSL_CTX* ctx = static_cast<SSL_CTX*>(context);
  while (!stop_) {
    // Wait at most 50 ms for a connection, so that the end is seen soon.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(SOCKET(listener_), &readable);
    timeval wait{0, 50'000};
    if (select(0, &readable, nullptr, nullptr, &wait) <= 0) continue;
    SOCKET conn = accept(SOCKET(listener_), nullptr, nullptr);
    if (conn == INVALID_SOCKET) continue;
    DWORD limit_ms = 5000;  // a client that stalls cannot hold the server
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit_ms), sizeof limit_ms);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, int(conn));
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, size_t(n));
      }
      static const char kAnswer[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
      if (request.find("\r\n\r\n") != std::string::npos) SSL_write(ssl, kAnswer, int(sizeof kAnswer - 1));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
    closesocket(conn);
  }
  SSL_CTX_free(ctx);
}

}  // namespace ostra::testing

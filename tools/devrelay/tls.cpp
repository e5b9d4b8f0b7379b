// The server context of the development relay, and its TLS material: made
// fresh at start-up (tools/devcerts) or loaded from files.
#include "tools/devrelay/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/base/format.h"
#include "tools/devcerts/devcerts.h"

namespace ostra::devrelay {
namespace {

struct BIOFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BIOPtr = std::unique_ptr<BIO, BIOFree>;
using devcerts::PKeyPtr;
using devcerts::X509Ptr;

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open %s: cannot read", path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  // Guessable ids or cookies would be worse than no relay at all.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string OpenSSLError() { return devcerts::OpenSSLError(); }

Result<TLSMaterial> GenerateTLSMaterial() {
  auto m = devcerts::Generate("ostralink devrelay test CA", std::chrono::hours(30 * 24));
  if (!m.ok()) return m.error();
  return TLSMaterial{m->ca_pem, m->cert_pem, m->key_pem};
}

Result<TLSMaterial> LoadTLSMaterial(const std::string& cert_file, const std::string& key_file) {
  auto cert = ReadFile(cert_file);
  if (!cert) return cert.error();
  auto key = ReadFile(key_file);
  if (!key) return key.error();
  return TLSMaterial{"", *cert, *key};
}

Result<SSLCtxPtr> NewServerContext(const TLSMaterial& material) {
  SSLCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Errorf("SSL_CTX_new: %s", OpenSSLError());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Read ahead: up to four records per system call (the session loop looks
  // at SSL_has_pending before it waits on the socket).
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  SSL_CTX_set_default_read_buffer_len(ctx.get(), 4 * (16384 + 512));
  BIOPtr cert_bio(BIO_new_mem_buf(material.cert_pem.data(), static_cast<int>(material.cert_pem.size())));
  X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  if (!cert || SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1) {
    return Errorf("loading the server certificate: %s", OpenSSLError());
  }
  // Any further certificates in the PEM text form the chain.
  while (X509* extra = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add_extra_chain_cert(ctx.get(), extra) != 1) {
      X509_free(extra);
      return Errorf("loading the certificate chain: %s", OpenSSLError());
    }
  }
  ERR_clear_error();
  BIOPtr key_bio(BIO_new_mem_buf(material.key_pem.data(), static_cast<int>(material.key_pem.size())));
  PKeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!key || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
    return Errorf("loading the server key: %s", OpenSSLError());
  }
  return ctx;
}

}  // namespace ostra::devrelay

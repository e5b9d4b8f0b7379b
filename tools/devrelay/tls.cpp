// Certificate generation and the server context of the development relay.
#include "tools/devrelay/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/base/format.h"

namespace ostra::devrelay {
namespace {

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BIOFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BIOPtr = std::unique_ptr<BIO, BIOFree>;

std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string CertPEM(X509* x) {
  BIOPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), x);
  return BioText(b.get());
}

std::string KeyPEM(EVP_PKEY* k) {
  BIOPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(b.get());
}

bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// MakeCert creates a certificate for `key` named `cn`, signed by issuer_key
// (self-signed when issuer is null).
X509Ptr MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool is_ca) {
  X509Ptr x(X509_new());
  X509_set_version(x.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 30L * 24 * 3600);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("ostralink devrelay"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer ? issuer : x.get();
  X509_set_issuer_name(x.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (is_ca) {
    ok = AddExt(x.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
         AddExt(x.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         AddExt(x.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok = AddExt(x.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExt(x.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
         AddExt(x.get(), signer, NID_ext_key_usage, "serverAuth") &&
         AddExt(x.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1") &&
         AddExt(x.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  if (!ok || X509_sign(x.get(), issuer_key, EVP_sha256()) == 0) return nullptr;
  return x;
}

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

std::string OpenSSLError() {
  std::string text;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "unknown TLS error" : text;
}

Result<TLSMaterial> GenerateTLSMaterial() {
  PKeyPtr ca_key(EVP_EC_gen("P-256"));
  PKeyPtr leaf_key(EVP_EC_gen("P-256"));
  if (!ca_key || !leaf_key) return Errorf("generating keys: %s", OpenSSLError());
  X509Ptr ca = MakeCert(ca_key.get(), "ostralink devrelay test CA", nullptr, ca_key.get(), true);
  if (!ca) return Errorf("making the CA certificate: %s", OpenSSLError());
  X509Ptr leaf = MakeCert(leaf_key.get(), "localhost", ca.get(), ca_key.get(), false);
  if (!leaf) return Errorf("making the server certificate: %s", OpenSSLError());
  return TLSMaterial{CertPEM(ca.get()), CertPEM(leaf.get()), KeyPEM(leaf_key.get())};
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

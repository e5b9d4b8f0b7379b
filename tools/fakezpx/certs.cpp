// Generation of the throw-away authority and server certificate.
#include "tools/fakezpx/certs.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "internal/base/format.h"

namespace ostra::fakezpx {
namespace {

Error SSLError(const char* what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return NewError(Sprintf("%s: %s", what, buf));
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

// MakeCert builds a certificate for `key` named `cn`, signed by issuer_key
// (self-signed when issuer is null).
std::unique_ptr<X509, X509Free> MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key,
                                         long serial, bool ca) {
  std::unique_ptr<X509, X509Free> cert(X509_new());
  X509* c = cert.get();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : c;
  bool ok = ca ? AddExt(c, iss, NID_basic_constraints, "critical,CA:TRUE") &&
                     AddExt(c, iss, NID_key_usage, "critical,keyCertSign,cRLSign") &&
                     AddExt(c, iss, NID_subject_key_identifier, "hash")
               : AddExt(c, iss, NID_basic_constraints, "critical,CA:FALSE") &&
                     AddExt(c, iss, NID_key_usage, "critical,digitalSignature") &&
                     AddExt(c, iss, NID_ext_key_usage, "serverAuth") &&
                     AddExt(c, iss, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
                     AddExt(c, iss, NID_authority_key_identifier, "keyid:always");
  if (!ok || X509_sign(c, issuer_key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

}  // namespace

Result<std::shared_ptr<TestCerts>> TestCerts::Generate() {
  std::unique_ptr<EVP_PKEY, PKeyFree> ca_key(EVP_EC_gen("P-256"));
  std::unique_ptr<EVP_PKEY, PKeyFree> server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return SSLError("generating keys");
  auto ca = MakeCert(ca_key.get(), "fakezpx test authority", nullptr, ca_key.get(), 1, true);
  if (!ca) return SSLError("making the authority certificate");
  auto server = MakeCert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2, false);
  if (!server) return SSLError("making the server certificate");

  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!PEM_write_bio_X509(bio.get(), ca.get())) return SSLError("writing the authority certificate");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);

  auto out = std::make_shared<TestCerts>();
  out->ca_pem.assign(data, static_cast<size_t>(len));
  out->server_cert = std::move(server);
  out->server_key = std::move(server_key);
  return out;
}

}  // namespace ostra::fakezpx

// Generation and parsing of the throw-away authority and server certificate.
#include "tools/devcerts/devcerts.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "internal/base/format.h"

namespace ostra::devcerts {
namespace {

// Deleter that lets unique_ptr free a BIO on every return path in Generate, ParseCert and
// ParseKey.
struct BIOFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BIOPtr = std::unique_ptr<BIO, BIOFree>;

// The pointer returned by BIO_get_mem_data belongs to the BIO, so the text is copied out while the
// BIO is still alive.
std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

// Issuer and subject are set in the context so that values such as "hash" and "keyid:always" can
// read the keys. With no config database, values that refer to config sections fail. X509_add_ext
// stores a copy, so the built extension is freed here in every case.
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

// RandomSerial sets a positive 127-bit random serial number, so that no two
// authorities made by different runs share an issuer name and serial.
bool RandomSerial(X509* x) {
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return false;
  serial[0] &= 0x7F;
  // BN_bin2bn reads the bytes big-endian, so the cleared top bit of byte 0 is the integer's
  // highest bit.
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
  BN_free(bn);
  return ok;
}

// MakeCert creates a certificate for `key` named `cn`, signed by issuer_key
// (self-signed when issuer is null).
X509Ptr MakeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, bool is_ca,
                 std::chrono::seconds lifetime) {
  X509Ptr x(X509_new());
  // Version value 2 means X.509 v3, the version that allows the extensions added below.
  if (!x || X509_set_version(x.get(), 2) != 1 || !RandomSerial(x.get())) return nullptr;
  // notBefore is backdated 3600 s and notAfter counts from now. With the default 24 hours, the
  // certificate spans 25 hours.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), static_cast<long>(lifetime.count()));
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("ostralink development"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  // With no issuer the certificate signs itself, so its issuer name equals its subject name.
  X509* signer = issuer ? issuer : x.get();
  X509_set_issuer_name(x.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (is_ca) {
    // pathlen:0 lets the authority sign end-entity certificates only, with no intermediate
    // authorities below it.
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
  // X509_sign returns the signature size, so 0 means failure.
  if (!ok || X509_sign(x.get(), issuer_key, EVP_sha256()) == 0) return nullptr;
  return x;
}

}  // namespace

std::string OpenSSLError() {
  std::string text;
  unsigned long e;
  // Each error is formatted into a 256-byte buffer, and the entries are joined with "; " in queue
  // order.
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "unknown TLS error" : text;
}

Result<Material> Generate(const std::string& ca_name, std::chrono::seconds lifetime) {
  // Both keys are generated before either certificate, and one failure check covers the two.
  PKeyPtr ca_key(EVP_EC_gen("P-256"));
  PKeyPtr leaf_key(EVP_EC_gen("P-256"));
  if (!ca_key || !leaf_key) return Errorf("generating keys: %s", OpenSSLError());
  // The authority is self-signed with its own key. The leaf below is signed with that same key,
  // and its issuer name comes from the authority's subject.
  X509Ptr ca = MakeCert(ca_key.get(), ca_name, nullptr, ca_key.get(), true, lifetime);
  if (!ca) return Errorf("making the authority certificate: %s", OpenSSLError());
  X509Ptr leaf = MakeCert(leaf_key.get(), "localhost", ca.get(), ca_key.get(), false, lifetime);
  if (!leaf) return Errorf("making the server certificate: %s", OpenSSLError());
  Material out;
  BIOPtr ca_bio(BIO_new(BIO_s_mem())), cert_bio(BIO_new(BIO_s_mem())), key_bio(BIO_new(BIO_s_mem()));
  if (!ca_bio || !cert_bio || !key_bio || PEM_write_bio_X509(ca_bio.get(), ca.get()) != 1 ||
      PEM_write_bio_X509(cert_bio.get(), leaf.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), leaf_key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Errorf("writing the certificates: %s", OpenSSLError());
  }
  return Material{BioText(ca_bio.get()), BioText(cert_bio.get()), BioText(key_bio.get())};
}

Result<X509Ptr> ParseCert(const std::string& pem) {
  // The memory BIO reads the string's bytes in place, so `pem` must outlive the BIO, which happens
  // within this function. Only the first certificate in the text is read.
  BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return Errorf("reading a certificate: %s", OpenSSLError());
  return cert;
}

Result<PKeyPtr> ParseKey(const std::string& pem) {
  // As in ParseCert, the key is read in place. PEM_read_bio_PrivateKey is given no password
  // callback data.
  BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PKeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return Errorf("reading a private key: %s", OpenSSLError());
  return key;
}

}  // namespace ostra::devcerts

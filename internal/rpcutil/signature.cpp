// Checking an appended CMS signature with OpenSSL: exactly one signer, the
// signer's CN, a chain (from the certificates in the signature) to a root
// with the expected thumbprint, and the signature over the file's bytes
// verified against that root alone.
#include "internal/rpcutil/signature.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "internal/base/format.h"
#include "internal/base/oserror.h"

namespace ostra::rpcutil {

namespace {

// Makes an OpenSSL free function part of the unique_ptr type, so each owning pointer stores no
// function pointer of its own.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using CMSPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
// The stack from CMS_get1_certs owns a reference to each certificate, so each one is freed before
// the stack itself.
void freeCerts(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
using CertsPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), freeCerts>>;

// Only the earliest queued OpenSSL error is reported; the rest of the thread's queue is cleared so
// that a later report does not show stale errors.
std::string opensslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Uses the first CN entry of the subject and returns "" when there is none or it cannot be
// converted to UTF-8.
std::string commonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return "";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// Lowercase hex of the certificate's SHA-1 digest, 20 bytes giving 40 characters; "" if the digest
// fails.
std::string thumbprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert, EVP_sha1(), md, &n) != 1) return "";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += Sprintf("%02x", md[i]);
  return hex;
}

// Loops until all n bytes are read; end of file or an error returns false, so a file shorter than
// expected fails the read.
bool readAt(int fd, void* buf, size_t n, off_t off) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, off);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
    off += r;
  }
  return true;
}

// The content BIO reads the signed bytes from the file with pread into the
// library's own buffers: the file is never mapped, so a peer that truncates
// its executable while it is checked makes the read fail rather than fault
// the checking process. Reads fail once the deadline has passed (a memory
// BIO would be copied by CMS_verify and lose any callback).
struct ContentSource {
  int fd;
  size_t len;
  // Next content offset to read; after a failed verify, pos below len tells that the file ran
  // short.
  size_t pos;
  std::chrono::steady_clock::time_point deadline;
};

// Reads never go past len, so the signature and trailer stay out of the signed content: with len
// 1000, pos 900 and n 4096, take is 100.
int contentRead(BIO* b, char* out, int n) {
  auto* src = static_cast<ContentSource*>(BIO_get_data(b));
  if (std::chrono::steady_clock::now() > src->deadline) return -1;
  size_t take = std::min(static_cast<size_t>(n), src->len - src->pos);
  if (take == 0) return 0;
  ssize_t r;
  do {
    r = ::pread(src->fd, out, take, static_cast<off_t>(src->pos));
  } while (r < 0 && errno == EINTR);
  // A short file (truncated since it was measured) is an error, not an end.
  if (r <= 0) return -1;
  src->pos += static_cast<size_t>(r);
  return static_cast<int>(r);
}

// Reports end of content once pos reaches len; flush succeeds and every other control command
// returns 0.
long contentCtrl(BIO* b, int cmd, long, void*) {
  auto* src = static_cast<ContentSource*>(BIO_get_data(b));
  if (cmd == BIO_CTRL_EOF) return src->pos >= src->len;
  if (cmd == BIO_CTRL_FLUSH) return 1;
  return 0;
}

// Only marks the BIO usable; its ContentSource is attached later with BIO_set_data.
int contentCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

// The method is registered once under a fresh type index and reused by every check.
const BIO_METHOD* contentMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "signed content");
    BIO_meth_set_read(meth, contentRead);
    BIO_meth_set_ctrl(meth, contentCtrl);
    BIO_meth_set_create(meth, contentCreate);
    return meth;
  }();
  return m;
}

}  // namespace

// File layout is content, then a DER CMS signature of sig_len bytes, then a trailer holding an
// 8-byte length and the magic. Chain problems go to out.chain and return before any trust check;
// only CMS_verify failures go to out.trust.
SignatureCheck CheckExecutableSignature(int fd, const std::string& path, const SignatureSettings& settings,
                                        std::chrono::steady_clock::time_point deadline) {
  SignatureCheck out;
  auto chainFail = [&](Error e) {
    out.chain = std::move(e);
    return out;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return chainFail(PathErr("stat", path, errno));
  size_t size = static_cast<size_t>(st.st_size);
  if (!S_ISREG(st.st_mode)) return chainFail(Errorf("%s is not a regular file", path));
  // Refused from fstat alone, before any byte is read, so a sparse file of huge size costs
  // nothing.
  if (size > kMaxSignedExecutableBytes) return chainFail(Errorf("%s is larger than %d bytes", path, kMaxSignedExecutableBytes));
  char trailer[kSignatureTrailerLen];
  if (size < kSignatureTrailerLen || !readAt(fd, trailer, sizeof trailer, static_cast<off_t>(size - sizeof trailer)) ||
      std::string_view(trailer + 8, kSignatureMagicLen) != kSignatureMagic) {
    return chainFail(Errorf("no signature found in %s", path));
  }
  uint64_t sig_len = 0;
  // The length is big-endian: bytes 00 00 00 00 00 00 01 2C give 300.
  for (int i = 0; i < 8; ++i) sig_len = (sig_len << 8) | static_cast<unsigned char>(trailer[i]);
  // Bounding sig_len by size minus the trailer keeps the subtraction below from wrapping.
  if (sig_len == 0 || sig_len > kMaxSignatureBytes || sig_len > size - kSignatureTrailerLen) {
    return chainFail(Errorf("malformed signature trailer in %s", path));
  }
  // For example size 5000, sig_len 300 and trailer length T give content_len 4700 - T.
  size_t content_len = size - kSignatureTrailerLen - sig_len;
  std::string der(sig_len, '\0');
  if (!readAt(fd, der.data(), der.size(), static_cast<off_t>(content_len))) {
    return chainFail(PathErr("read", path, errno ? errno : EIO));
  }

  // The certificate chain: one signer, its name, its chain and the root.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  CMSPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  if (!cms) {
    return chainFail(Errorf("error getting handle to cert store for file [%s], returned err: %v", path, opensslError()));
  }
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
  if (!signers) return chainFail(NewError("unable to get count of certificate signers"));
  if (sk_CMS_SignerInfo_num(signers) != 1) return chainFail(NewError("incorrect count of signer certificates"));
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(signers, 0);
  CertsPtr certs(CMS_get1_certs(cms.get()));
  if (!certs) return chainFail(NewError("unable to get signing certificate"));
  X509* leaf = nullptr;
  for (int i = 0; i < sk_X509_num(certs.get()); ++i) {
    // CMS_SignerInfo_cert_cmp returns 0 on a match; if several certificates match, the last one is
    // kept.
    if (CMS_SignerInfo_cert_cmp(si, sk_X509_value(certs.get(), i)) == 0) leaf = sk_X509_value(certs.get(), i);
  }
  if (!leaf) return chainFail(NewError("unable to get signing certificate"));
  if (commonName(leaf) != settings.signer_cn) {
    return chainFail(NewError("valid signing certificate not found, invalid common name"));
  }
  X509* at = leaf;
  // Climbs from the signer to a self-issued certificate, taking at each step the first other
  // certificate in the signature that issued the current one; depth over 8 ends a loop.
  for (int depth = 0; X509_check_issued(at, at) != X509_V_OK; ++depth) {
    X509* issuer = nullptr;
    for (int i = 0; i < sk_X509_num(certs.get()) && !issuer; ++i) {
      X509* c = sk_X509_value(certs.get(), i);
      if (c != at && X509_check_issued(c, at) == X509_V_OK) issuer = c;
    }
    if (!issuer || depth > 8) return chainFail(NewError("valid certificate chain not found"));
    at = issuer;
  }
  // The root is accepted by its thumbprint, not by its name.
  if (thumbprint(at) != settings.root_thumbprint) return chainFail(NewError("valid root certificate not found"));

  // Trust: the signature over the file's bytes, against that root alone.
  auto trustFail = [&](const std::string& why) {
    out.trust = Errorf("%s: %v", "executable signature is not trusted", why);
    return out;
  };
  // The store holds only the root found above, so CMS_verify can build the chain to that root
  // alone.
  StorePtr store(X509_STORE_new());
  if (!store || X509_STORE_add_cert(store.get(), at) != 1) return trustFail(opensslError());
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  // The BIO holds only a pointer to this stack object; bio is declared after it and so is
  // destroyed first.
  ContentSource source{fd, content_len, 0, deadline};
  BIOPtr bio(BIO_new(contentMethod()));
  if (!bio) return trustFail(opensslError());
  BIO_set_data(bio.get(), &source);
  // Content is streamed from the BIO; CMS_BINARY keeps the bytes exactly as read, without text
  // line-ending translation.
  if (CMS_verify(cms.get(), nullptr, store.get(), bio.get(), nullptr, CMS_BINARY) != 1) {
    // Causes are checked in order: passed deadline first, then content that ran short, and
    // otherwise the OpenSSL error.
    if (std::chrono::steady_clock::now() > deadline) return trustFail("check took too long");
    if (source.pos < source.len) return trustFail(Sprintf("%s changed while it was checked", path));
    return trustFail(opensslError());
  }
  return out;
}

}  // namespace ostra::rpcutil

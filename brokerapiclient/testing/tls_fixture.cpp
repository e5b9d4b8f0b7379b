// Throw-away certificates made with OpenSSL, and the recording HTTPS server.
#include "brokerapiclient/testing/tls_fixture.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdlib>

namespace ostra::testing {
namespace {

void check(bool ok) {
  if (!ok) abort();
}

EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr);
  return key;
}

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* newCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool is_ca) {
  static long serial = 1;
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++ + (long)time(nullptr));
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  if (is_ca) {
    addExt(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert, signer, NID_subject_alt_name, "IP:127.0.0.1");
    addExt(cert, signer, NID_ext_key_usage, "serverAuth");
  }
  check(X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()) > 0);
  return cert;
}

std::string certPEM(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, size_t(n));
  BIO_free(bio);
  return out;
}

std::string keyPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, size_t(n));
  BIO_free(bio);
  return out;
}

X509* readCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  check(cert != nullptr);
  return cert;
}

EVP_PKEY* readKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  check(key != nullptr);
  return key;
}

}  // namespace

TestCA MakeTestCA() {
  EVP_PKEY* ca_key = newKey();
  X509* ca = newCert(ca_key, "ostra test CA", nullptr, nullptr, true);
  EVP_PKEY* server_key = newKey();
  X509* server = newCert(server_key, "127.0.0.1", ca, ca_key, false);
  TestCA out{certPEM(ca), certPEM(server), keyPEM(server_key)};
  X509_free(server);
  EVP_PKEY_free(server_key);
  X509_free(ca);
  EVP_PKEY_free(ca_key);
  return out;
}

std::string RecordingHTTPSServer::Request::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

struct RecordingHTTPSServer::Impl {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  std::unique_ptr<httplib::SSLServer> server;
  int port = 0;
  std::thread thread;
  std::mutex mu;  // guards requests, status, body
  std::vector<Request> requests;
  int status = 200;
  std::string body = "{\"stat\":\"OK\"}";
};

RecordingHTTPSServer::RecordingHTTPSServer(const TestCA& ca) : impl_(new Impl) {
  impl_->cert = readCert(ca.server_cert_pem);
  impl_->key = readKey(ca.server_key_pem);
  impl_->server = std::make_unique<httplib::SSLServer>(impl_->cert, impl_->key);
  check(impl_->server->is_valid());
  Impl* impl = impl_.get();
  auto handler = [impl](const httplib::Request& req, httplib::Response& res) {
    Request r{req.method, req.path, req.target, {}, req.body};
    for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
    std::lock_guard<std::mutex> lock(impl->mu);
    impl->requests.push_back(std::move(r));
    res.status = impl->status;
    res.set_content(impl->body, "application/json");
  };
  impl_->server->Get(".*", handler);
  impl_->server->Post(".*", handler);
  impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
  check(impl_->port > 0);
  impl_->thread = std::thread([impl] { impl->server->listen_after_bind(); });
}

RecordingHTTPSServer::~RecordingHTTPSServer() {
  // stop() is ignored until the accept loop runs; wait for it (bounded).
  for (int i = 0; i < 500 && !impl_->server->is_running(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  impl_->server->stop();
  impl_->thread.join();
  impl_->server.reset();
  X509_free(impl_->cert);
  EVP_PKEY_free(impl_->key);
}

std::string RecordingHTTPSServer::HostPort() const { return "127.0.0.1:" + std::to_string(impl_->port); }

void RecordingHTTPSServer::SetResponse(int status, std::string body) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->status = status;
  impl_->body = std::move(body);
}

std::vector<RecordingHTTPSServer::Request> RecordingHTTPSServer::Requests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

}  // namespace ostra::testing

// Test helpers: throw-away certificates, the TLS test server, raw frames.
#include "websocket/testutil.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "internal/base/format.h"

namespace ostra::websocket::testutil {
namespace {

std::string PemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

X509* NewCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca, int serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "critical,CA:FALSE");
    add(NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add(NID_ext_key_usage, "serverAuth");
  }
  X509_sign(cert, issuer_key, EVP_sha256());
  return cert;
}

}  // namespace

TestCA::~TestCA() { SSL_CTX_free(server_ctx); }

std::unique_ptr<TestCA> MakeTestCA() {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* leaf_key = EVP_EC_gen("P-256");
  X509* ca = NewCert(ca_key, "ostralink test root", nullptr, ca_key, true, 1);
  X509* leaf = NewCert(leaf_key, "127.0.0.1", ca, ca_key, false, 2);
  auto out = std::make_unique<TestCA>();
  out->root_pem = PemOf(ca);
  out->server_ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(out->server_ctx, leaf);
  SSL_CTX_use_PrivateKey(out->server_ctx, leaf_key);
  X509_free(ca);
  X509_free(leaf);
  EVP_PKEY_free(ca_key);
  EVP_PKEY_free(leaf_key);
  return out;
}

TLSTestServer::TLSTestServer(SSL_CTX* ctx, Handler handler) : ctx_(ctx), handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 64);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

TLSTestServer::~TLSTestServer() {
  stopping_.store(true);
  ::shutdown(listen_fd_, SHUT_RDWR);
  accept_thread_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& s : streams_) s->Close();
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::string TLSTestServer::URL(const std::string& path) const { return Sprintf("wss://127.0.0.1:%d%s", port_, path); }

void TLSTestServer::AcceptLoop() {
  while (!stopping_.load()) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_.load()) return;
      continue;
    }
    int index = accepted_.fetch_add(1);
    std::lock_guard<std::mutex> lock(mu_);
    workers_.emplace_back([this, fd, index] {
      Result<std::shared_ptr<Stream>> s = TLSServer(fd, ctx_);
      if (!s.ok()) return;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_.load()) return;
        streams_.push_back(s.value());
      }
      handler_(s.value(), index);
      s.value()->Close();
    });
  }
}

Result<Request> ReadRequest(Stream& s) {
  std::string text;
  uint8_t c;
  while (text.size() < 65536 && (text.size() < 4 || text.compare(text.size() - 4, 4, "\r\n\r\n") != 0)) {
    IOResult r = s.Read(&c, 1);
    if (r.err) return r.err;
    text += static_cast<char>(c);
  }
  Request req;
  size_t eol = text.find("\r\n");
  std::string line = text.substr(0, eol);
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = eol + 2;
  while (pos < text.size() - 2) {
    size_t end = text.find("\r\n", pos);
    std::string field = text.substr(pos, end - pos);
    size_t colon = field.find(':');
    std::string value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    req.header[CanonicalHeaderKey(field.substr(0, colon))] = value;
    pos = end + 2;
  }
  return req;
}

Error Accept101(Stream& s, const Request& req, const std::string& extra_lines) {
  auto key = req.header.find("Sec-Websocket-Key");
  std::string accept = ComputeAcceptKey(key == req.header.end() ? "" : key->second);
  return WriteAll(s, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                         accept + "\r\n" + extra_lines + "\r\n");
}

Result<Request> Upgrade(Stream& s) {
  Result<Request> req = ReadRequest(s);
  if (!req.ok()) return req;
  if (Error err = Accept101(s, req.value())) return err;
  return req;
}

static Error ReadN(Stream& s, uint8_t* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    IOResult r = s.Read(p + done, n - done);
    done += r.n;
    if (r.err && done < n) return r.err;
  }
  return Error();
}

Result<Frame> ReadFrame(Stream& s) {
  uint8_t h[8];
  if (Error err = ReadN(s, h, 2)) return err;
  Frame f;
  f.fin = (h[0] & 0x80) != 0;
  f.rsv = h[0] & 0x70;
  f.opcode = h[0] & 0x0F;
  f.masked = (h[1] & 0x80) != 0;
  uint64_t len = h[1] & 0x7F;
  if (len >= 126) {
    size_t k = len == 126 ? 2 : 8;
    if (Error err = ReadN(s, h, k)) return err;
    len = 0;
    for (size_t i = 0; i < k; ++i) len = (len << 8) | h[i];
  }
  uint8_t key[4] = {0, 0, 0, 0};
  if (f.masked) {
    if (Error err = ReadN(s, key, 4)) return err;
  }
  f.payload.resize(len);
  if (Error err = ReadN(s, reinterpret_cast<uint8_t*>(f.payload.data()), len)) return err;
  if (f.masked) {
    for (size_t i = 0; i < len; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
  }
  return f;
}

Error WriteAll(Stream& s, std::string_view bytes) {
  return s.Write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()).err;
}

std::string CloseBody(int code, std::string_view text) {
  std::string out;
  out += static_cast<char>(code >> 8);
  out += static_cast<char>(code & 0xFF);
  out.append(text);
  return out;
}

namespace {
class WatchdogListener : public ::testing::EmptyTestEventListener {
 public:
  explicit WatchdogListener(unsigned seconds) : seconds_(seconds) {}
  void OnTestStart(const ::testing::TestInfo&) override { alarm(seconds_); }
  void OnTestEnd(const ::testing::TestInfo&) override { alarm(0); }

 private:
  unsigned seconds_;
};
}  // namespace

void InstallWatchdog(unsigned seconds) {
  ::testing::UnitTest::GetInstance()->listeners().Append(new WatchdogListener(seconds));
}

}  // namespace ostra::websocket::testutil

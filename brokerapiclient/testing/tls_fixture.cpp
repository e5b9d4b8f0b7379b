// The recording HTTPS server: OpenSSL over a loopback socket, one thread and
// one request per connection (answers say "Connection: close").
#include "brokerapiclient/testing/tls_fixture.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdlib>
#include <set>
#include <sstream>

#include "brokerapiclient/testing/socket.h"
#include "tests/support/loopback.h"

#include "tools/devcerts/devcerts.h"

namespace ostra::testing {
namespace {

void check(bool ok) {
  if (!ok) abort();
}

X509* readCert(const std::string& pem) {
  auto cert = devcerts::ParseCert(pem);
  check(cert.ok());
  return cert->release();
}

EVP_PKEY* readKey(const std::string& pem) {
  auto key = devcerts::ParseKey(pem);
  check(key.ok());
  return key->release();
}

// percentDecoded decodes %XX escapes of a request path ('+' stays as it is).
std::string percentDecoded(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool strcasecmpASCII(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

std::string RecordingHTTPSServer::Request::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

struct RecordingHTTPSServer::Impl {
  SSL_CTX* ctx = nullptr;
  int listener = -1;
  int port = 0;
  std::thread acceptor;
  std::mutex mu;  // guards everything below
  std::condition_variable stall_changed;
  std::vector<Request> requests;
  bool stall = false;
  bool ending = false;  // set by the destructor: releases stalled requests, stops accepting
  int status = 200;
  std::string body = "{\"stat\":\"OK\"}";
  std::vector<std::thread> connections;
  std::set<int> open;  // sockets of connections being served

  void acceptLoop();
  void serve(int fd);
};

namespace {

// readRequest reads one HTTP/1.1 request (headers and a Content-Length body)
// from ssl; false when the connection ends or the request is malformed.
bool readRequest(SSL* ssl, RecordingHTTPSServer::Request& r) {
  std::string data;
  char buf[4096];
  size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0 || data.size() > (1 << 20)) return false;
    data.append(buf, size_t(n));
  }
  std::istringstream head(data.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  std::istringstream request_line(line);
  std::string version;
  if (!(request_line >> r.method >> r.target >> version)) return false;
  r.path = percentDecoded(r.target.substr(0, r.target.find('?')));
  size_t length = 0;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    std::string name = line.substr(0, colon);
    const size_t start = line.find_first_not_of(" \t", colon + 1);
    std::string value = start == std::string::npos ? "" : line.substr(start);
    if (strcasecmpASCII(name, "Content-Length")) length = size_t(std::stoull(value));
    r.headers.emplace(std::move(name), std::move(value));
  }
  r.body = data.substr(head_end + 4);
  while (r.body.size() < length) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return false;
    r.body.append(buf, size_t(n));
  }
  r.body.resize(length);
  return true;
}

}  // namespace

void RecordingHTTPSServer::Impl::acceptLoop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (ending) return;
    }
    const int fd = AcceptWithin(listener, 20);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu);
    if (ending) {
      CloseSocket(fd);
      return;
    }
    open.insert(fd);
    connections.emplace_back([this, fd] { serve(fd); });
  }
}

// serve answers one request on fd and closes the connection.
void RecordingHTTPSServer::Impl::serve(int fd) {
  SetReceiveTimeout(fd, 30'000);  // a client that goes silent does not hold the thread for ever
  SSL* ssl = SSL_new(ctx);
  check(ssl != nullptr);
  SSL_set_fd(ssl, fd);
  Request r;
  if (SSL_accept(ssl) == 1 && readRequest(ssl, r)) {
    std::unique_lock<std::mutex> lock(mu);
    requests.push_back(r);
    stall_changed.wait(lock, [this] { return !stall || ending; });
    const int code = status;
    const std::string content = code == 204 || code == 304 ? "" : body;
    lock.unlock();
    std::string answer = "HTTP/1.1 " + std::to_string(code) + " " + reasonPhrase(code) + "\r\nConnection: close\r\n";
    if (code != 204 && code != 304) {
      answer += "Content-Type: application/json\r\nContent-Length: " + std::to_string(content.size()) + "\r\n";
    }
    answer += "\r\n" + content;
    SSL_write(ssl, answer.data(), int(answer.size()));
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ERR_clear_error();
  std::lock_guard<std::mutex> lock(mu);
  open.erase(fd);
  CloseSocket(fd);
}

RecordingHTTPSServer::RecordingHTTPSServer(const TestCA& ca) : impl_(new Impl) {
  IgnoreBrokenPipes();
  X509* cert = readCert(ca.server_cert_pem);
  EVP_PKEY* key = readKey(ca.server_key_pem);
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  check(impl_->ctx != nullptr && SSL_CTX_use_certificate(impl_->ctx, cert) == 1 &&
        SSL_CTX_use_PrivateKey(impl_->ctx, key) == 1);
  X509_free(cert);
  EVP_PKEY_free(key);
  auto listener = ListenLoopback();
  check(listener.fd >= 0);
  impl_->listener = listener.fd;
  impl_->port = listener.port;
  Impl* impl = impl_.get();
  impl_->acceptor = std::thread([impl] { impl->acceptLoop(); });
}

RecordingHTTPSServer::~RecordingHTTPSServer() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->ending = true;
    for (int fd : impl_->open) ShutdownSocket(fd);  // wakes connections still reading
  }
  impl_->stall_changed.notify_all();
  impl_->acceptor.join();
  // No new connection threads start once ending is set and the acceptor is gone.
  for (auto& t : impl_->connections) t.join();
  CloseSocket(impl_->listener);
  SSL_CTX_free(impl_->ctx);
}

std::string RecordingHTTPSServer::HostPort() const { return "127.0.0.1:" + std::to_string(impl_->port); }

void RecordingHTTPSServer::SetResponse(int status, std::string body) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->status = status;
  impl_->body = std::move(body);
}

void RecordingHTTPSServer::SetStall(bool stall) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stall = stall;
  }
  impl_->stall_changed.notify_all();
}

std::vector<RecordingHTTPSServer::Request> RecordingHTTPSServer::Requests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

}  // namespace ostra::testing

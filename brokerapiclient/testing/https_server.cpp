// The loopback HTTPS server of the tests: TLS by OpenSSL, HTTP/1.1 requests
// with a Content-Length body, answers that close the connection.
#include "brokerapiclient/testing/https_server.h"

#include <openssl/err.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <sstream>

#include "brokerapiclient/testing/socket.h"

namespace ostra::testing {
namespace {

// percentDecoded decodes %XX escapes of a request path ('+' stays as it is).
std::string percentDecoded(const std::string& s) {
  // For example, "a%2Fb" gives "a/b", while a '%' without two hex digits after it, as in "%4", is
  // copied as it is.
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      // std::stoi in base 16 turns the two hex digits into the byte value.
      out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The function returns true when the two strings are equal ignoring ASCII case, not a strcmp-style
// ordering.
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
    case 415: return "Unsupported Media Type";
    case 500: return "Internal Server Error";
    // Codes not listed still get a reason phrase, so the status line stays well formed.
    default: return "Status";
  }
}

// kMaxBody bounds the body of a request: the tests send a few kilobytes.
constexpr size_t kMaxBody = 16 << 20;

// readRequest reads one HTTP/1.1 request (headers and a Content-Length body)
// from ssl; false when the connection ends or the request is malformed.
bool readRequest(SSL* ssl, HTTPRequest& r) {
  std::string data;
  char buf[4096];
  size_t head_end;
  // SSL_read is called until the blank line that ends the headers has arrived. Bytes of the body
  // that came with the same reads stay in data.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    // The header size is checked before each append, so a peer that never sends the blank line
    // cannot grow the buffer without end.
    if (n <= 0 || data.size() > (1 << 20)) return false;
    data.append(buf, size_t(n));
  }
  std::istringstream head(data.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  std::istringstream request_line(line);
  std::string version;
  // The request line must have method, target and version. A version that is present is not
  // checked further.
  if (!(request_line >> r.method >> r.target >> version)) return false;
  r.path = percentDecoded(r.target.substr(0, r.target.find('?')));
  size_t length = 0;
  while (std::getline(head, line)) {
    // getline splits on '\n' only, so the '\r' of each CRLF is removed here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    std::string name = line.substr(0, colon);
    const size_t start = line.find_first_not_of(" \t", colon + 1);
    std::string value = start == std::string::npos ? "" : line.substr(start);
    if (strcasecmpASCII(name, "Content-Length")) {
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      // A Content-Length that is not a plain decimal number, or that exceeds kMaxBody, makes the
      // request malformed.
      if (ec != std::errc() || end != value.data() + value.size() || length > kMaxBody) return false;
    }
    r.headers.emplace(std::move(name), std::move(value));
  }
  // Whatever followed the blank line in the last reads is the start of the body.
  r.body = data.substr(head_end + 4);
  while (r.body.size() < length) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return false;
    r.body.append(buf, size_t(n));
  }
  // With no Content-Length, length stays 0 and the body is emptied. Any bytes past length are
  // dropped.
  r.body.resize(length);
  return true;
}

}  // namespace

std::string HTTPRequest::Header(const std::string& name) const {
  // The headers are kept with names as sent, so a lookup ignoring case has to scan them all.
  for (const auto& [k, v] : headers) {
    if (strcasecmpASCII(k, name)) return v;
  }
  return "";
}

std::string HTTPRequest::Param(const std::string& name) const {
  const size_t q = target.find('?');
  if (q == std::string::npos) return "";
  std::istringstream query(target.substr(q + 1));
  std::string pair;
  while (std::getline(query, pair, '&')) {
    const size_t eq = pair.find('=');
    // The first pair with that name wins. A pair without '=' gives "", and the value is not
    // percent-decoded: "?ikey=I%2B1" gives "I%2B1".
    if (pair.substr(0, eq) == name) return eq == std::string::npos ? "" : pair.substr(eq + 1);
  }
  return "";
}

std::unique_ptr<LoopbackHTTPSServer> LoopbackHTTPSServer::Start(X509* cert, EVP_PKEY* key, int port,
                                                                Handler handler) {
  // SIGPIPE is ignored before any connection exists, so that a write to a client that has already
  // left cannot end the test process.
  IgnoreBrokenPipes();
  std::unique_ptr<LoopbackHTTPSServer> s(new LoopbackHTTPSServer());
  s->ctx_ = SSL_CTX_new(TLS_server_method());
  if (s->ctx_ == nullptr || SSL_CTX_use_certificate(s->ctx_, cert) != 1 || SSL_CTX_use_PrivateKey(s->ctx_, key) != 1) {
    abort();  // the test's own certificates are broken
  }
  s->listener_ = ListenLoopbackOn(port, &s->port_);
  // On this early return the unique_ptr's destructor frees ctx_, and Stop finds no threads.
  if (s->listener_ < 0) return nullptr;
  s->handler_ = std::move(handler);
  LoopbackHTTPSServer* self = s.get();
  // The thread holds a raw pointer. It stays valid because Stop, run at the latest by the
  // destructor, joins the thread first.
  s->acceptor_ = std::thread([self] { self->acceptLoop(); });
  return s;
}

LoopbackHTTPSServer::~LoopbackHTTPSServer() {
  Stop();
  // After Stop, listener_ is -1, so this closes nothing twice.
  if (listener_ >= 0) CloseSocket(listener_);
  SSL_CTX_free(ctx_);
}

void LoopbackHTTPSServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ending_ = true;
    // Shutting each open socket makes a connection blocked in SSL_read return at once instead of
    // waiting out its receive timeout.
    for (int fd : open_) ShutdownSocket(fd);  // wakes connections still reading
  }
  // The join happens outside the lock, because acceptLoop takes mu_ itself.
  if (acceptor_.joinable()) acceptor_.join();
  // No connection thread starts once ending_ is set and the acceptor is gone.
  for (auto& t : connections_) t.join();
  connections_.clear();
  if (listener_ >= 0) {
    CloseSocket(listener_);
    // Setting the listener to -1 makes a second Stop, and the destructor, find nothing left to
    // close.
    listener_ = -1;
  }
}

void LoopbackHTTPSServer::acceptLoop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (ending_) return;
    }
    // The 20 ms wait makes the loop check ending_ again about every 20 ms.
    const int fd = AcceptWithin(listener_, 20);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    // Stop may have set ending_ while the loop waited in accept. The check under the lock keeps a
    // new thread from starting after Stop has begun joining.
    if (ending_) {
      CloseSocket(fd);
      return;
    }
    // The fd is registered before its thread starts, so Stop can shut it down even before serve
    // runs.
    open_.insert(fd);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

// serve answers one request on fd and closes the connection.
void LoopbackHTTPSServer::serve(int fd) {
  SetReceiveTimeout(fd, 30'000);  // a client that goes silent does not hold the thread for ever
  SSL* ssl = SSL_new(ctx_);
  if (ssl == nullptr) abort();
  SSL_set_fd(ssl, fd);
  HTTPRequest r;
  // A failed handshake or a malformed request gets no answer, and the connection is simply closed.
  if (SSL_accept(ssl) == 1 && readRequest(ssl, r)) {
    const HTTPAnswer a = handler_(r);
    // 204 and 304 answers carry neither a body nor a Content-Length.
    const bool no_body = a.status == 204 || a.status == 304;
    std::string answer = "HTTP/1.1 " + std::to_string(a.status) + " " + reasonPhrase(a.status) + "\r\nConnection: close\r\n";
    if (!a.content_type.empty()) answer += "Content-Type: " + a.content_type + "\r\n";
    if (!no_body) answer += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    answer += "\r\n";
    if (!no_body) answer += a.body;
    SSL_write(ssl, answer.data(), int(answer.size()));
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  // This clears the OpenSSL error queue of this thread, so errors from a failed handshake do not
  // stay behind on it.
  ERR_clear_error();
  std::lock_guard<std::mutex> lock(mu_);
  // The fd is erased under the lock before it is closed. That way Stop never shuts down a number
  // the system has already given to a new socket.
  open_.erase(fd);
  CloseSocket(fd);
}

}  // namespace ostra::testing

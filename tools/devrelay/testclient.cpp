// The development relay's test client.
#include "tools/devrelay/testclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/format.h"

namespace ostra::devrelay::testclient {

// Connects over TCP first and then runs the TLS handshake. On any early return the half-built
// stream is destroyed, and its destructor frees whatever was set up, including the socket.
Result<std::unique_ptr<TLSStream>> TLSStream::Dial(int port, const std::string& ca_pem, int timeout_ms) {
  std::unique_ptr<TLSStream> s(new TLSStream);
  s->fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Splits milliseconds into seconds and microseconds: 1500 becomes {1, 500000}. Setting both
  // timeouts makes a stalled SSL_read or SSL_write fail instead of blocking the test.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(s->fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s->fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Errorf("connect to port %d: errno %d", port, errno);
  }
  s->ctx_ = SSL_CTX_new(TLS_client_method());
  BIO* bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!ca) return NewError("bad CA certificate");
  // Only this one certificate authority is trusted. The store keeps its own reference, so the
  // local copy can be freed right after.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(s->ctx_), ca);
  X509_free(ca);
  SSL_CTX_set_verify(s->ctx_, SSL_VERIFY_PEER, nullptr);
  s->ssl_ = SSL_new(s->ctx_);
  SSL_set_fd(s->ssl_, s->fd_);
  // The SNI name sent is localhost, while the peer certificate is checked against the name
  // 127.0.0.1.
  SSL_set_tlsext_host_name(s->ssl_, "localhost");
  SSL_set1_host(s->ssl_, "127.0.0.1");
  if (SSL_connect(s->ssl_) != 1) {
    char buf[256];
    // Only the first queued OpenSSL error is reported.
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return Errorf("TLS handshake: %s", buf);
  }
  return s;
}

TLSStream::~TLSStream() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

// Loops because SSL_write may report fewer bytes than asked. Each positive count drops that many
// bytes from the front.
Error TLSStream::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ERR_clear_error();
    int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
    if (n <= 0) return Errorf("TLS write failed (%d)", SSL_get_error(ssl_, n));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Bytes left over from an HTTP head are served before the socket is read, and never in the same
// call as a socket read. With 10 pushed-back bytes and n=4, it returns 4 and leaves 6.
long TLSStream::ReadSome(char* buf, size_t n) {
  if (!pushback_.empty()) {
    size_t k = std::min(n, pushback_.size());
    pushback_.copy(buf, k);
    pushback_.erase(0, k);
    return static_cast<long>(k);
  }
  ERR_clear_error();
  int r = SSL_read(ssl_, buf, static_cast<int>(n));
  if (r > 0) return r;
  int err = SSL_get_error(ssl_, r);
  // Only a TLS close_notify counts as end of input. A bare TCP close or a time-out returns -1 and
  // records the reason.
  if (err == SSL_ERROR_ZERO_RETURN) return 0;
  // errno is captured before the error queue is drained, so a time-out's errno survives into the
  // text.
  last_error_ = Sprintf("TLS read error %d (errno %d): ", err, errno);
  char text[256];
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, text, sizeof text);
    last_error_ += text;
  }
  return -1;
}

Error TLSStream::ReadExact(char* buf, size_t n) {
  while (n > 0) {
    long r = ReadSome(buf, n);
    if (r == 0) return NewError("end of input");
    if (r < 0) return NewError("read failed or timed out: " + last_error_);
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return {};
}

// Shuts the socket down but leaves the descriptor open; the destructor still closes it, and later
// reads see end or error.
void TLSStream::Cut() {
  ::shutdown(fd_, SHUT_RDWR);
}

Result<HTTPResponse> ReadResponse(TLSStream& s, bool head_only) {
  std::string data;
  char buf[4096];
  size_t end;
  // The buffer can run past the blank line. end is the offset of the CRLFCRLF, and anything after
  // it is kept as rest.
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    long n = s.ReadSome(buf, sizeof buf);
    if (n <= 0) return Errorf("response head incomplete: %q", data);
    data.append(buf, static_cast<size_t>(n));
  }
  HTTPResponse r;
  // The 12-byte minimum guarantees the three status digits exist: "HTTP/1.1 101 ..." gives 101.
  if (data.size() < 12 || !data.starts_with("HTTP/1.1 ")) return Errorf("bad status line: %q", data);
  r.status = std::stoi(data.substr(9, 3));
  size_t line = data.find("\r\n") + 2;
  // Each header line is split at its first colon, and leading spaces are trimmed from the value.
  // Because colon+1 wraps to 0, a line without a colon stores the whole line as both name and
  // value. A repeated name keeps its last value.
  while (line < end) {
    size_t e = data.find("\r\n", line);
    std::string h = data.substr(line, e - line);
    size_t colon = h.find(':');
    std::string name = h.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t v = colon + 1;
    while (v < h.size() && h[v] == ' ') v++;
    r.headers[name] = h.substr(v);
    line = e + 2;
  }
  std::string rest = data.substr(end + 4);
  // After a 101, the bytes following the head are already WebSocket frames, so they go back to the
  // stream unread.
  if (head_only && r.status == 101) {
    s.pushback_ = rest;
    return r;
  }
  // Without Content-Length the body is empty, and nothing is read to end of input.
  size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
  while (rest.size() < length) {
    long n = s.ReadSome(buf, sizeof buf);
    if (n <= 0) return NewError("response body incomplete");
    rest.append(buf, static_cast<size_t>(n));
  }
  r.body = rest.substr(0, length);
  s.pushback_ = rest.substr(length);  // the start of the next response on a persistent connection
  return r;
}

namespace {
std::string RequestHead(const std::string& method, const std::string& target, const Headers& headers,
                        size_t body_size) {
  // Host is always sent. Extra headers come out in the map's sorted key order, and Content-Length
  // appears only for a non-empty body.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (body_size) req += Sprintf("Content-Length: %d\r\n", body_size);
  return req + "\r\n";
}
}  // namespace

Result<HTTPResponse> Request(int port, const std::string& ca_pem, const std::string& method, const std::string& target,
                             const Headers& headers, const std::string& body) {
  // Every call opens a fresh connection, which closes when the result is returned.
  auto s = TLSStream::Dial(port, ca_pem);
  if (!s) return s.error();
  if (Error err = (*s)->WriteAll(RequestHead(method, target, headers, body.size()) + body)) return err;
  return ReadResponse(**s, false);
}

Result<std::unique_ptr<WSClient>> WSClient::Connect(int port, const std::string& ca_pem, const std::string& target,
                                                    const Headers& headers, HTTPResponse* refused) {
  auto s = TLSStream::Dial(port, ca_pem);
  if (!s) return s.error();
  // Caller headers are copied, and the four upgrade headers below overwrite any of the same name.
  Headers h = headers;
  h["Upgrade"] = "websocket";
  h["Connection"] = "Upgrade";
  // A fixed key makes the expected accept value a constant, so no SHA-1 is needed here.
  h["Sec-WebSocket-Key"] = "dGhlIHNhbXBsZSBub25jZQ==";
  h["Sec-WebSocket-Version"] = "13";
  if (Error err = (*s)->WriteAll(RequestHead("GET", target, h, 0))) return err;
  auto resp = ReadResponse(**s, true);
  if (!resp) return resp.error();
  // The RFC 6455 sample key and its accept value.
  if (resp->status != 101 || resp->Header("sec-websocket-accept") != "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") {
    if (refused) *refused = *resp;
    return Errorf("upgrade refused with status %d", resp->status);
  }
  std::unique_ptr<WSClient> ws(new WSClient);
  // The stream moves with its pushback, so frames that arrived with the 101 are still read by
  // ReadFrame.
  ws->stream_ = std::move(*s);
  return ws;
}

// The first byte is sent as given, so tests can write reserved bits or bad opcodes. Lengths up to
// 125 fit in the second byte. A 200-byte payload becomes 126, 0x00, 0xC8, and 70000 bytes takes
// 127 plus eight big-endian bytes.
Error WSClient::SendFrame(uint8_t first_byte, std::string_view payload, bool masked) {
  std::string f;
  f.push_back(static_cast<char>(first_byte));
  const uint8_t mask_bit = masked ? 0x80 : 0;
  if (payload.size() <= 125) {
    f.push_back(static_cast<char>(mask_bit | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    f.push_back(static_cast<char>(mask_bit | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size()));
  } else {
    f.push_back(static_cast<char>(mask_bit | 127));
    for (int i = 7; i >= 0; i--) f.push_back(static_cast<char>(uint64_t{payload.size()} >> (8 * i)));
  }
  if (!masked) {
    f.append(payload);
  } else {
    unsigned char key[4];
    // Each masked frame gets its own four-byte key, written before the XORed payload.
    RAND_bytes(key, 4);
    f.append(reinterpret_cast<char*>(key), 4);
    for (size_t i = 0; i < payload.size(); i++) f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  }
  return stream_->WriteAll(f);
}

Error WSClient::SendData(uint32_t ack, std::string_view payload, bool masked) {
  // The acknowledgement goes first, big-endian: ack 258 gives 00 00 01 02. 0x82 is FIN plus
  // binary.
  std::string m{static_cast<char>(ack >> 24), static_cast<char>(ack >> 16), static_cast<char>(ack >> 8),
                static_cast<char>(ack)};
  m.append(payload);
  return SendFrame(0x82, m, masked);
}

// Four 0xFF bytes in an unmasked binary frame; TunnelReader treats the set high bit as negative.
Error WSClient::SendNegAck() { return SendFrame(0x82, std::string(4, '\xFF')); }

// Decodes the header without checking reserved bits, opcode or length limits. Length 126 reads a
// two-byte extension and 127 an eight-byte one.
Result<WSFrame> WSClient::ReadFrame() {
  unsigned char h[2];
  if (Error err = stream_->ReadExact(reinterpret_cast<char*>(h), 2)) return err;
  WSFrame f;
  f.fin = h[0] & 0x80;
  f.opcode = h[0] & 0x0F;
  f.masked = h[1] & 0x80;
  uint64_t len = h[1] & 0x7F;
  if (len >= 126) {
    unsigned char ext[8];
    size_t n = len == 126 ? 2 : 8;
    if (Error err = stream_->ReadExact(reinterpret_cast<char*>(ext), n)) return err;
    len = 0;
    for (size_t i = 0; i < n; i++) len = (len << 8) | ext[i];
  }
  unsigned char key[4] = {0, 0, 0, 0};
  if (f.masked) {
    if (Error err = stream_->ReadExact(reinterpret_cast<char*>(key), 4)) return err;
  }
  f.payload.resize(len);
  if (Error err = stream_->ReadExact(f.payload.data(), len)) return err;
  for (size_t i = 0; i < len && f.masked; i++) f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
  return f;
}

Error TunnelReader::ReadOne(WSClient& ws) {
  auto f = ws.ReadFrame();
  if (!f) return f.error();
  if (f->opcode == 8) return Errorf("relay closed the connection: %q", f->payload);
  // Frames other than binary and close, such as ping or text, are skipped without error.
  if (f->opcode != 2) return {};
  if (!f->fin) return NewError("unexpected fragmented message from the relay");
  if (f->payload.size() < 4) {
    short_messages++;
    return {};
  }
  const auto* p = reinterpret_cast<const unsigned char*>(f->payload.data());
  if (p[0] & 0x80) {
    negative = true;
    return {};
  }
  // The top byte is left out, so only 24 bits are kept. For payload 00 00 01 02 'a', last_ack is
  // 258 and data gains "a".
  last_ack = (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  data.append(f->payload, 4);
  return {};
}

}  // namespace ostra::devrelay::testclient

// The opening handshake: URL parsing, the upgrade request with the caller's
// headers, the TCP and TLS connection, and the checks of the response.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

#include "internal/base/format.h"
#include "websocket/conn_internal.h"

namespace ostra::websocket {

// Errors are compared by identity: Dial checks CheckUpgradeResponse's result against
// ErrBadHandshake to decide whether to keep part of the refused response's body.
const Error ErrBadHandshake = NewError("websocket: bad handshake");
const Error ErrMalformedURL = NewError("malformed ws or wss URL");
const Error ErrInvalidCompression = NewError("websocket: invalid compression negotiation");

namespace {

// Bounds each ReadLine in ReadResponse and the chunk-size line in ReadSomeBody, so a peer cannot
// make one line grow without limit.
constexpr size_t kMaxHeaderLine = 65536;     // bytes in one response line
constexpr size_t kMaxHeaderFields = 1000;    // fields in one response
constexpr size_t kMaxFailedBodyBytes = 1024;  // body kept from a refused handshake

// Result of ParseURL; host keeps its port as written so HasPort and HostWithoutPort can split it
// later.
struct ParsedURL {
  bool secure = false;
  std::string host;         // host[:port] as written
  std::string request_uri;  // path, then "?" and the raw query when there is one
};

Result<ParsedURL> ParseURL(const std::string& s) {
  ParsedURL u;
  std::string rest;
  if (s.rfind("ws://", 0) == 0) {
    rest = s.substr(5);
  } else if (s.rfind("wss://", 0) == 0) {
    u.secure = true;
    rest = s.substr(6);
  } else {
    return ErrMalformedURL;
  }
  std::string query;
  bool has_query = false;
  if (size_t q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest.resize(q);
    has_query = true;
  }
  size_t slash = rest.find('/');
  u.host = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (u.host.find('@') != std::string::npos) return ErrMalformedURL;
  u.request_uri = has_query ? path + "?" + query : path;
  return u;
}

// Sized for padded base64 (4 characters per 3 input bytes, rounded up) plus the NUL that
// EVP_EncodeBlock writes; the resize drops the NUL. For 16 bytes: 24 characters plus 1.
std::string Base64(const unsigned char* data, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

// ASCII case-insensitive equality; differing lengths are unequal without comparing characters.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// Strips only spaces and tabs at both ends; an all-blank input gives "".
std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// A colon counts as a port separator only after the last "]", so "[::1]" has no port while
// "[::1]:8080" and "h:80" do.
bool HasPort(const std::string& host) {
  size_t colon = host.rfind(':');
  size_t bracket = host.rfind(']');
  return colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
}

// Drops the port, then IPv6 brackets: "[::1]:443" becomes "::1", and "h:80" becomes "h".
std::string HostWithoutPort(const std::string& host) {
  std::string h = HasPort(host) ? host.substr(0, host.rfind(':')) : host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

// CompressionAnswer looks for permessage-deflate in the response's extensions:
// 0 none, 1 valid (both no-context-takeover parameters), -1 invalid.
int CompressionAnswer(const Header& header) {
  int answer = 0;
  // Each Sec-Websocket-Extensions field is scanned; ReadResponse canonicalized the names, so an
  // exact match suffices. Each comma-separated extension is split on semicolons and trimmed; the
  // <= bounds visit the last, possibly empty, piece once, because start moves past the end when no
  // separator remains.
  for (const auto& [name, value] : header) {
    if (name != "Sec-Websocket-Extensions") continue;
    size_t start = 0;
    while (start <= value.size()) {
      size_t comma = value.find(',', start);
      std::string ext = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      start = comma == std::string::npos ? value.size() + 1 : comma + 1;
      std::vector<std::string> parts;
      size_t p = 0;
      while (p <= ext.size()) {
        size_t semi = ext.find(';', p);
        parts.push_back(Trim(ext.substr(p, semi == std::string::npos ? std::string::npos : semi - p)));
        p = semi == std::string::npos ? ext.size() + 1 : semi + 1;
      }
      if (parts.empty() || !EqualFold(parts[0], "permessage-deflate")) continue;
      bool server_nct = false, client_nct = false;
      for (size_t i = 1; i < parts.size(); ++i) {
        if (EqualFold(parts[i], "server_no_context_takeover")) server_nct = true;
        if (EqualFold(parts[i], "client_no_context_takeover")) client_nct = true;
      }
      // An offer missing either no-context-takeover parameter makes the answer -1 at once, even
      // after an earlier valid offer. For example, "permessage-deflate;
      // server_no_context_takeover" gives -1.
      if (!server_nct || !client_nct) return -1;
      answer = 1;
    }
  }
  return answer;
}

}  // namespace

// ReadResponse parses the status line and header fields from the connection's reader.
Result<Response> ReadResponse(BufReader& br) {
  // The status line must start with "HTTP/", have at least 12 characters, a space at index 8 and
  // three digits at 9 to 11. "HTTP/1.1 101 Switching Protocols" gives status_code 101 and status
  // "101 Switching Protocols".
  Result<std::string> status = br.ReadLine(kMaxHeaderLine);
  if (!status.ok()) return status.error();
  const std::string& line = status.value();
  if (line.rfind("HTTP/", 0) != 0 || line.size() < 12 || line[8] != ' ' || !std::isdigit(line[9]) ||
      !std::isdigit(line[10]) || !std::isdigit(line[11])) {
    return Errorf("malformed HTTP response %q", line);
  }
  Response resp;
  resp.status_code = std::stoi(line.substr(9, 3));
  resp.status = Trim(std::string_view(line).substr(9));
  for (;;) {
    Result<std::string> field = br.ReadLine(kMaxHeaderLine);
    if (!field.ok()) return field.error();
    // An empty line ends the header block, leaving the reader at the first byte after it, which
    // frame reading or ReadSomeBody then consumes.
    if (field.value().empty()) break;
    size_t colon = field.value().find(':');
    if (colon == std::string::npos) return Errorf("malformed MIME header line: %s", field.value());
    if (resp.header.size() == kMaxHeaderFields) return NewError("websocket: too many response header fields");
    // Canonical keys let lookups match however the peer cased them; order and repeated fields are
    // kept.
    resp.header.emplace_back(CanonicalHeaderKey(field.value().substr(0, colon)),
                             Trim(std::string_view(field.value()).substr(colon + 1)));
  }
  return resp;
}

// ReadSomeBody keeps at most 1024 bytes of a refused handshake's body.
void ReadSomeBody(BufReader& br, Response& resp) {
  // How much to keep: the Content-Length if given, else the first chunk's size when chunked, else
  // nothing for 101, 204 and 304, else 1024. It is always capped at kMaxFailedBodyBytes, so a
  // Content-Length of 5000 keeps 1024. Only the first chunk's data is read.
  std::string cl = HeaderGet(resp.header, "Content-Length");
  size_t want = kMaxFailedBodyBytes;
  if (!cl.empty()) {
    want = std::min<size_t>(want, static_cast<size_t>(std::strtoull(cl.c_str(), nullptr, 10)));
  } else if (EqualFold(HeaderGet(resp.header, "Transfer-Encoding"), "chunked")) {
    Result<std::string> size_line = br.ReadLine(kMaxHeaderLine);
    if (!size_line.ok()) return;
    want = std::min<size_t>(want, static_cast<size_t>(std::strtoull(size_line.value().c_str(), nullptr, 16)));
  } else if (resp.status_code == 101 || resp.status_code == 204 || resp.status_code == 304) {
    want = 0;
  }
  std::string body(want, '\0');
  size_t got = 0;
  // Stops at the first error and keeps whatever arrived before it; the body is then shrunk to the
  // bytes actually read.
  while (got < want) {
    IOResult r = br.Read(reinterpret_cast<uint8_t*>(body.data()) + got, want - got);
    got += r.n;
    if (r.err) break;
  }
  body.resize(got);
  resp.body = std::move(body);
}

// A name with any character outside the token set is returned unchanged. Otherwise the first
// character and each one after "-" are upper-cased and the rest lower-cased: "sec-websocket-KEY"
// becomes "Sec-Websocket-Key".
std::string CanonicalHeaderKey(std::string_view name) {
  for (char ch : name) {
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos)) {
      return std::string(name);
    }
  }
  std::string out(name);
  bool upper = true;
  for (char& ch : out) {
    ch = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch)))
               : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    upper = ch == '-';
  }
  return out;
}

// Returns the first matching field's value, or "" when there is none, so callers cannot tell a
// missing field from an empty one.
std::string HeaderGet(const Header& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

// Base64 of the SHA-1 of the key followed by a fixed string; CheckUpgradeResponse compares this
// with the server's Sec-Websocket-Accept.
std::string ComputeAcceptKey(std::string_view challenge_key) {
  static const char kGUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input(challenge_key);
  input += kGUID;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return Base64(digest, sizeof digest);
}

Result<UpgradeRequest> BuildUpgradeRequest(const std::string& url, const Header& request_header) {
  unsigned char raw_key[16];
  // Sixteen random bytes, base64 encoded to 24 characters. A failed random source ends the call
  // before the URL is parsed.
  if (RAND_bytes(raw_key, sizeof raw_key) != 1) return NewError("websocket: no random source");
  UpgradeRequest out;
  out.key = Base64(raw_key, sizeof raw_key);

  Result<ParsedURL> parsed = ParseURL(url);
  if (!parsed.ok()) return parsed.error();
  const ParsedURL& u = parsed.value();

  std::string request_host = u.host;
  std::string extra;
  for (const auto& [raw_name, value] : request_header) {
    std::string name = CanonicalHeaderKey(raw_name);
    // A caller's Host changes only the request line's Host field; host_port and tls_host still
    // come from the URL.
    if (name == "Host") {
      request_host = value;
      continue;
    }
    // Fields the handshake writes itself are refused, so the request never carries two of them.
    if (name == "Upgrade" || name == "Connection" || name == "Sec-Websocket-Key" || name == "Sec-Websocket-Version" ||
        name == "Sec-Websocket-Extensions") {
      return NewError("websocket: duplicate header not allowed: " + name);
    }
    // A line break in a field would let a caller's value forge further request lines.
    if (name.find_first_of("\r\n: ") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      return Errorf("net/http: invalid header field for %q", name);
    }
    extra += name + ": " + value + "\r\n";
  }
  // Caller fields follow the fixed ones, and the final blank line ends the request.
  out.bytes = "GET " + u.request_uri + " HTTP/1.1\r\nHost: " + request_host +
              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + out.key +
              "\r\nSec-WebSocket-Version: 13\r\n" + extra + "\r\n";
  out.secure = u.secure;
  out.host_port = u.host;
  // A default port is added only when none was written: "h" becomes "h:80" or "h:443", while "h:9"
  // is kept.
  if (!HasPort(out.host_port)) out.host_port += u.secure ? ":443" : ":80";
  out.tls_host = HostWithoutPort(u.host);
  return out;
}

Error CheckUpgradeResponse(const Response& r, const std::string& key, bool* compression) {
  // All four must hold. Upgrade and Connection are compared case-insensitively as whole values, so
  // a Connection of "keep-alive, Upgrade" does not match; the accept value must match exactly.
  if (r.status_code != 101 || !EqualFold(HeaderGet(r.header, "Upgrade"), "websocket") ||
      !EqualFold(HeaderGet(r.header, "Connection"), "upgrade") ||
      HeaderGet(r.header, "Sec-Websocket-Accept") != ComputeAcceptKey(key)) {
    return ErrBadHandshake;
  }
  int answer = CompressionAnswer(r.header);
  if (answer < 0) return ErrInvalidCompression;
  *compression = answer > 0;
  return Error();
}

DialResult Dial(const Dialer& dialer, const std::string& url, const Header& request_header) {
  Result<UpgradeRequest> built = BuildUpgradeRequest(url, request_header);
  if (!built.ok()) return DialResult{nullptr, std::nullopt, built.error()};
  const UpgradeRequest& req = built.value();

  // A zero or negative handshake_timeout sets no deadline; the interrupter is still checked before
  // connecting.
  WaitLimit limit;
  if (dialer.handshake_timeout.count() > 0) {
    limit.deadline = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(dialer.handshake_timeout);
  }
  limit.interrupter = dialer.interrupter;
  if (limit.interrupter && limit.interrupter->Interrupted()) return DialResult{nullptr, std::nullopt, ErrInterrupted};

  TLSConfig config = dialer.tls;
  // The copied config gets the URL's bare host as server name only when the caller left it empty,
  // so the dialer itself is not changed.
  if (req.secure && config.server_name.empty()) config.server_name = req.tls_host;
  // A caller's net_dial replaces DialTCP and is not given the limit; TLS is layered on whichever
  // stream results.
  Result<std::shared_ptr<Stream>> stream =
      dialer.net_dial ? dialer.net_dial(req.host_port) : DialTCP(req.host_port, limit);
  if (!stream.ok()) return DialResult{nullptr, std::nullopt, stream.error()};
  if (req.secure) {
    stream = TLSClient(std::move(stream.value()), config, config.server_name, limit);
    if (!stream.ok()) return DialResult{nullptr, std::nullopt, stream.error()};
  }
  // The request and the response wait within the same limit; it is cleared
  // once the connection is handed over.
  stream.value()->SetWaitLimit(limit);
  // The Conn exists before the request is sent, so the response is parsed through the same
  // BufReader the connection later reads frames from. Bytes sent right after the header stay
  // buffered.
  std::shared_ptr<Conn> conn = Conn::NewConn(stream.value(), false, dialer.read_buffer_size, dialer.write_buffer_size);
  if (IOResult w = conn->stream_->Write(reinterpret_cast<const uint8_t*>(req.bytes.data()), req.bytes.size()); w.err) {
    conn->Close();
    return DialResult{nullptr, std::nullopt, w.err};
  }
  Result<Response> resp = ReadResponse(conn->impl_->br);
  if (!resp.ok()) {
    conn->Close();
    return DialResult{nullptr, std::nullopt, resp.error()};
  }
  Response& r = resp.value();
  bool compression = false;
  if (Error err = CheckUpgradeResponse(r, req.key, &compression)) {
    // Only a bad handshake keeps part of the body; an invalid compression answer returns the
    // response without reading it.
    if (err == ErrBadHandshake) ReadSomeBody(conn->impl_->br, r);
    conn->Close();
    return DialResult{nullptr, std::move(r), err};
  }
  // These settings are made while the handshake limit is still set; clearing it afterwards hands
  // the stream over with no deadline.
  if (compression) conn->EnableCompression();
  conn->subprotocol_ = HeaderGet(r.header, "Sec-Websocket-Protocol");
  conn->stream_->SetWaitLimit(WaitLimit{});
  r.body.clear();
  return DialResult{conn, std::move(r), Error()};
}

}  // namespace ostra::websocket

// RequestReader: the request line and header fields, then the body, parsed
// in place as bytes arrive.
#include "internal/httpserver/request_reader.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace ostra::httpserver {

namespace {

// kMaxChunkLine bounds one chunk-size line.
constexpr size_t kMaxChunkLine = 4096;

// Method and header-field names must consist only of these characters. A space, a separator or a
// control byte makes ParseHead refuse.
bool IsTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Returns -1 for any non-hex character. Both PercentDecode and the chunk-size parser stop or fail
// on that.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// PercentDecode decodes %XX escapes of a path; false on a malformed escape.
bool PercentDecode(std::string_view s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out->push_back(s[i]);
      continue;
    }
    // Two hex digits must follow the '%'. For example, "/a%2" (size 4, '%' at 2) fails because 2+2
    // >= 4, while "/a%2F" decodes to "/a/".
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) return false;
    out->push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
    i += 2;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// ParseHead fills the request line and header fields; on failure *status
// gets the status to answer with.
bool ParseHead(std::string_view head, Request* req, int* status) {
  *status = 400;
  // Without a CRLF, the whole head is taken as the request line.
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are required. A missing second space or a third one refuses with the 400
  // set above.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return false;
  req->method = std::string(line.substr(0, sp1));
  req->target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  req->proto = std::string(line.substr(sp2 + 1));
  if (req->method.empty() || !std::all_of(req->method.begin(), req->method.end(), IsTokenChar)) return false;
  if (req->proto != "HTTP/1.1" && req->proto != "HTTP/1.0") {
    // An "HTTP/" version other than 1.0 or 1.1 gets 505; any other protocol text stays 400.
    if (req->proto.rfind("HTTP/", 0) == 0) *status = 505;
    return false;
  }
  std::string_view target = req->target;
  if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
    size_t slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (target.empty() || (target[0] != '/' && target != "*")) return false;
  size_t q = target.find('?');
  // The query stays undecoded; only the path is percent-decoded.
  if (q != std::string_view::npos) req->raw_query = std::string(target.substr(q + 1));
  if (!PercentDecode(target.substr(0, q), &req->path)) return false;

  // Advance passes the head up to and including the last field's CRLF, so every field line here
  // ends with "\r\n".
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!rest.empty()) {
    size_t end = rest.find("\r\n");
    std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    if (field.empty()) break;
    size_t colon = field.find(':');
    // A field with no colon, or an empty name, is refused. A blank before the colon fails the
    // token check below.
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view name = field.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), IsTokenChar)) return false;
    req->header.emplace_back(std::string(name), std::string(TrimBlanks(field.substr(colon + 1))));
  }
  // HTTP/1.1 needs exactly one Host field; HTTP/1.0 needs none.
  if (req->proto == "HTTP/1.1" && req->HeaderCount("Host") != 1) return false;
  return true;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  // Converting to unsigned char first keeps tolower defined for bytes above 127.
  auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

RequestReader::Step RequestReader::Advance(std::string& buf) {
  if (phase_ == Phase::kHead) {
    // The search resumes near where the last one stopped, rather than rescanning the whole buffer.
    size_t at = buf.find("\r\n\r\n", scan_from_);
    // A head found but ending past kMaxHeaderBytes is treated like one not found. Since such a
    // buffer is already at least that long, it is refused with 431.
    if (at == std::string::npos || at + 4 > kMaxHeaderBytes) {
      if (buf.size() >= kMaxHeaderBytes) {
        status_ = 431;
        return Step::kRefuse;
      }
      // Backs up 3 bytes so a terminator split across reads is still found. For example, a
      // 100-byte buffer ending in "\r\n\r" resumes at 97.
      scan_from_ = buf.size() >= 3 ? buf.size() - 3 : 0;
      return Step::kNeedMore;
    }
    pos_ = at + 4;
    if (!ParseHead(std::string_view(buf).substr(0, at + 2), &req_, &status_)) return Step::kRefuse;
    Step s = startBody();
    // kDone and kRefuse return at once. kNeedMore falls through, because the body may already sit
    // in the same read.
    if (s != Step::kNeedMore) return s;
  }
  if (phase_ == Phase::kFixedBody) {
    // Waits until the whole body is buffered. Bytes beyond it stay for the next request.
    if (buf.size() - pos_ < remaining_) return Step::kNeedMore;
    req_.body = buf.substr(pos_, remaining_);
    pos_ += remaining_;
    phase_ = Phase::kDone;
    return Step::kDone;
  }
  // Until Take resets the reader, further calls keep reporting kDone.
  if (phase_ == Phase::kDone) return Step::kDone;
  return chunks(buf);
}

// startBody decides from the header fields how the body is framed.
RequestReader::Step RequestReader::startBody() {
  const std::string te = req_.HeaderValue("Transfer-Encoding");
  const bool chunked = EqualFold(te, "chunked");
  // Any coding other than exactly "chunked" (case-folded), such as "gzip, chunked", gets 501.
  if (!te.empty() && !chunked) {
    status_ = 501;
    return Step::kRefuse;
  }
  size_t length = 0;
  // With chunked framing, Content-Length is ignored and `length` stays 0.
  if (!chunked && req_.HeaderCount("Content-Length") > 0) {
    std::string first = req_.HeaderValue("Content-Length");
    for (const auto& [name, value] : req_.header) {
      // Repeated Content-Length fields must all carry the same text. A mismatch refuses with the
      // 400 that ParseHead left in status_.
      if (EqualFold(name, "Content-Length") && value != first) return Step::kRefuse;
    }
    // At most 18 digits keeps the value below 10^18, so stoull cannot overflow a 64-bit value. A
    // 19-digit length is refused.
    if (first.empty() || first.size() > 18 || !std::all_of(first.begin(), first.end(), ::isdigit)) {
      return Step::kRefuse;
    }
    length = std::stoull(first);
  }
  if (!chunked && length == 0) {
    phase_ = Phase::kDone;
    return Step::kDone;
  }
  // Only fixed lengths are checked here; chunked bodies are checked chunk by chunk. The unread
  // body is never consumed, so close_ ends the connection.
  if (length > kMaxBodyBytes) {
    // The handler hears of the body without it; the connection ends after the answer.
    req_.body_too_large = true;
    close_ = true;
    phase_ = Phase::kDone;
    return Step::kDone;
  }
  // Set only when a body is still expected. The event loop answers 100 Continue on the next
  // kNeedMore.
  want_continue_ = req_.proto == "HTTP/1.1" && EqualFold(req_.HeaderValue("Expect"), "100-continue");
  remaining_ = length;
  phase_ = chunked ? Phase::kChunkSize : Phase::kFixedBody;
  return Step::kNeedMore;
}

// chunks reads chunked body parts and the trailer fields (dropped).
RequestReader::Step RequestReader::chunks(std::string& buf) {
  while (true) {
    if (phase_ == Phase::kChunkSize) {
      size_t eol = buf.find("\r\n", pos_);
      // A size line longer than kMaxChunkLine, or one still unterminated after that many bytes,
      // breaks the body.
      if (eol == std::string::npos || eol + 2 - pos_ > kMaxChunkLine) {
        if (buf.size() - pos_ >= kMaxChunkLine) return Step::kBroken;
        return Step::kNeedMore;
      }
      size_t size = 0;
      size_t i = pos_;
      bool too_large = false;
      // Stops at the first non-hex byte, so chunk extensions such as ";x=y" are skipped. The limit
      // check comes before each multiplication, so `size` cannot overflow.
      for (; i < eol && HexValue(buf[i]) >= 0; ++i) {
        if (size > kMaxBodyBytes) {
          too_large = true;
          break;
        }
        size = size * 16 + static_cast<size_t>(HexValue(buf[i]));
      }
      // A size line with no hex digit is malformed.
      if (i == pos_) return Step::kBroken;
      // The limit applies to the sum of all chunks. The body is dropped and the connection closes
      // after the answer, leaving the rest of the input unconsumed.
      if (too_large || req_.body.size() + size > kMaxBodyBytes) {
        req_.body.clear();
        req_.body_too_large = true;
        close_ = true;
        phase_ = Phase::kDone;
        return Step::kDone;
      }
      pos_ = eol + 2;
      remaining_ = size;
      phase_ = size == 0 ? Phase::kTrailer : Phase::kChunkData;
    } else if (phase_ == Phase::kChunkData) {
      // Waits for the chunk's data plus its closing CRLF.
      if (buf.size() - pos_ < remaining_ + 2) return Step::kNeedMore;
      req_.body.append(buf, pos_, remaining_);
      pos_ += remaining_;
      // The data must be followed directly by CRLF.
      if (buf.compare(pos_, 2, "\r\n") != 0) return Step::kBroken;
      pos_ += 2;
      phase_ = Phase::kChunkSize;
    } else {  // kTrailer
      // Trailer fields are skipped line by line until the empty line.
      size_t eol = buf.find("\r\n", pos_);
      if (eol == std::string::npos) {
        if (buf.size() - pos_ >= kMaxHeaderBytes) return Step::kBroken;
        return Step::kNeedMore;
      }
      // An empty line (the CRLF right at pos_) ends the request.
      const bool last = eol == pos_;
      pos_ = eol + 2;
      if (last) {
        phase_ = Phase::kDone;
        return Step::kDone;
      }
    }
  }
}

Request RequestReader::Take(std::string& buf, bool* close) {
  Request req = std::move(req_);
  *close = close_;
  // Drops this request's bytes, so pipelined input starts at offset 0 for the next reader.
  buf.erase(0, std::min(pos_, buf.size()));
  *this = RequestReader();
  return req;
}

}  // namespace ostra::httpserver

// Request reading, response writing and connection tasks of HTTPServer.
#include "internal/httpserver/http1.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/task.h"

namespace ostra::httpserver {

const Error ErrServerClosed = NewError("http: Server closed");

namespace {

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return Lower(x) == Lower(y);
         });
}

bool IsTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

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

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string HTTPDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return Sprintf("%s, %02d %s %d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                 tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// ConnReader buffers the bytes of one connection; bytes past one request
// stay for the next (pipelining).
class ConnReader {
 public:
  explicit ConnReader(int fd) : fd_(fd) {}

  enum class Status { kOK, kClosed, kTooLarge };

  // ReadUntil reads until `delim` is buffered at or after `from`, at most
  // `limit` bytes in all; *end gets the offset just past the delimiter.
  Status ReadUntil(std::string_view delim, size_t limit, size_t* end) {
    size_t from = 0;
    while (true) {
      size_t at = buf_.find(delim, from);
      if (at != std::string::npos && at + delim.size() <= limit) {
        *end = at + delim.size();
        return Status::kOK;
      }
      if (buf_.size() >= limit) return Status::kTooLarge;
      from = buf_.size() >= delim.size() ? buf_.size() - delim.size() + 1 : 0;
      if (!fill()) return Status::kClosed;
    }
  }
  // ReadN makes sure n bytes are buffered.
  bool ReadN(size_t n) {
    while (buf_.size() < n) {
      if (!fill()) return false;
    }
    return true;
  }
  // Take removes and returns the first n buffered bytes.
  std::string Take(size_t n) {
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  bool Empty() const { return buf_.empty(); }

 private:
  bool fill() {
    char chunk[16384];
    while (true) {
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }
  const int fd_;
  std::string buf_;
};

// ParseHead fills the request line and header fields; on failure *status
// gets the status to answer with.
bool ParseHead(std::string_view head, Request* req, int* status) {
  *status = 400;
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return false;
  req->method = std::string(line.substr(0, sp1));
  req->target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  req->proto = std::string(line.substr(sp2 + 1));
  if (req->method.empty() || !std::all_of(req->method.begin(), req->method.end(), IsTokenChar)) return false;
  if (req->proto != "HTTP/1.1" && req->proto != "HTTP/1.0") {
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
  if (q != std::string_view::npos) req->raw_query = std::string(target.substr(q + 1));
  if (!PercentDecode(target.substr(0, q), &req->path)) return false;

  std::string_view rest = head.substr(eol + 2);
  while (!rest.empty()) {
    size_t end = rest.find("\r\n");
    std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    if (field.empty()) break;
    size_t colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view name = field.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), IsTokenChar)) return false;
    req->header.emplace_back(std::string(name), std::string(TrimBlanks(field.substr(colon + 1))));
  }
  if (req->proto == "HTTP/1.1" && req->HeaderCount("Host") != 1) return false;
  return true;
}

enum class BodyStatus { kOK, kTooLarge, kBroken };

BodyStatus ReadChunked(ConnReader& in, std::string* body) {
  while (true) {
    size_t end = 0;
    if (in.ReadUntil("\r\n", 4096, &end) != ConnReader::Status::kOK) return BodyStatus::kBroken;
    std::string line = in.Take(end);
    size_t size = 0;
    size_t i = 0;
    for (; i < line.size() && HexValue(line[i]) >= 0; ++i) {
      if (size > kMaxBodyBytes) return BodyStatus::kTooLarge;
      size = size * 16 + static_cast<size_t>(HexValue(line[i]));
    }
    if (i == 0) return BodyStatus::kBroken;
    if (size == 0) break;
    if (body->size() + size > kMaxBodyBytes) return BodyStatus::kTooLarge;
    if (!in.ReadN(size + 2)) return BodyStatus::kBroken;
    body->append(in.Take(size));
    if (in.Take(2) != "\r\n") return BodyStatus::kBroken;
  }
  // Trailer fields up to the empty line are read and dropped.
  while (true) {
    size_t end = 0;
    if (in.ReadUntil("\r\n", kMaxHeaderBytes, &end) != ConnReader::Status::kOK) return BodyStatus::kBroken;
    if (in.Take(end) == "\r\n") return BodyStatus::kOK;
  }
}

// ReadBody reads the request's body; *close is set when the connection
// cannot carry another request afterwards. Returns false (with *status) for
// a request that must be refused.
bool ReadBody(int fd, ConnReader& in, Request* req, int* status, bool* close) {
  const std::string te = req->HeaderValue("Transfer-Encoding");
  const bool chunked = EqualNoCase(te, "chunked");
  if (!te.empty() && !chunked) {
    *status = 501;
    return false;
  }
  size_t length = 0;
  if (!chunked && req->HeaderCount("Content-Length") > 0) {
    std::string first = req->HeaderValue("Content-Length");
    for (const auto& [name, value] : req->header) {
      if (EqualNoCase(name, "Content-Length") && value != first) return false;
    }
    if (first.empty() || first.size() > 18 || !std::all_of(first.begin(), first.end(), ::isdigit)) return false;
    length = std::stoull(first);
  }
  if (!chunked && length == 0) return true;
  if (length > kMaxBodyBytes) {
    req->body_too_large = true;
    *close = true;
    return true;
  }
  if (req->proto == "HTTP/1.1" && EqualNoCase(req->HeaderValue("Expect"), "100-continue")) {
    SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  }
  if (chunked) {
    BodyStatus st = ReadChunked(in, &req->body);
    if (st == BodyStatus::kTooLarge) {
      req->body.clear();
      req->body_too_large = true;
    }
    if (st != BodyStatus::kOK) *close = true;
    return st != BodyStatus::kBroken;
  }
  if (!in.ReadN(length)) {
    *close = true;
    return false;
  }
  req->body = in.Take(length);
  return true;
}

bool WriteResponse(int fd, const Request& req, const Response& res, bool close) {
  std::string out = Sprintf("HTTP/1.1 %d %s\r\n", res.status, StatusText(res.status));
  out += "Date: " + HTTPDate() + "\r\n";
  for (const auto& [name, value] : res.header) out += name + ": " + value + "\r\n";
  if (res.status >= 200 && res.status != 204 && res.status != 304) {
    out += Sprintf("Content-Length: %d\r\n", res.body.size());
  }
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (req.method != "HEAD" && res.status != 204 && res.status != 304) out += res.body;
  return SendAll(fd, out);
}

}  // namespace

std::string Request::HeaderValue(std::string_view name) const {
  for (const auto& [n, v] : header) {
    if (EqualNoCase(n, name)) return v;
  }
  return "";
}

size_t Request::HeaderCount(std::string_view name) const {
  return static_cast<size_t>(std::count_if(header.begin(), header.end(), [&](const auto& f) {
    return EqualNoCase(f.first, name);
  }));
}

void Response::SetHeader(std::string_view name, std::string value) {
  std::erase_if(header, [&](const auto& f) { return EqualNoCase(f.first, name); });
  header.emplace_back(std::string(name), std::move(value));
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
  }
}

void PlainError(Response& res, int status, std::string_view text) {
  res.status = status;
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.body = std::string(text);
}

void NotFound(Response& res) { PlainError(res, 404, "404 page not found\n"); }

HTTPServer::HTTPServer(Handler handler, logutil::LoggerPtr logger)
    : handler_(std::move(handler)), logger_(std::move(logger)) {}

HTTPServer::~HTTPServer() { Close(); }

Error HTTPServer::Serve(Listener* listener) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return ErrServerClosed;
    listener_ = listener;
    ++tasks_;
  }
  auto finish = [this](Error err) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      listener_ = nullptr;
      if (closed_) err = ErrServerClosed;
    }
    taskDone();
    return err;
  };
  auto backoff = std::chrono::milliseconds(5);
  while (true) {
    Result<int> fd = listener->Accept();
    if (!fd.ok()) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (closed_) break;
      }
      logger_->Printf("Failed to accept connection: %v\n", fd.error());
      if (!IsTemporaryAcceptError(fd.error())) return finish(fd.error());
      std::this_thread::sleep_for(backoff);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    if (!track(*fd)) {
      ::close(*fd);
      break;
    }
    const int conn = *fd;
    if (Error err = Go([this, conn] {
          serveConn(conn);
          untrack(conn);
          taskDone();
        })) {
      // No thread for it: this connection is refused, the server goes on.
      logger_->Printf("Failed to serve connection: %v\n", err);
      untrack(conn);
      ::close(conn);
      taskDone();
    }
  }
  return finish(ErrServerClosed);
}

bool HTTPServer::track(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return false;
  conns_[fd] = ConnState::kIdle;
  ++tasks_;
  return true;
}

void HTTPServer::taskDone() {
  std::lock_guard<std::mutex> lock(mu_);
  if (--tasks_ == 0) tasks_done_.notify_all();
}

// setState records whether the connection is between requests or answering
// one; false when the server is closing and no new request may start.
bool HTTPServer::setState(int fd, ConnState state) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return false;
  conns_[fd] = state;
  return true;
}

void HTTPServer::untrack(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  conns_.erase(fd);
  ::close(fd);  // under mu_, so Close never shuts down a reused descriptor
}

void HTTPServer::Close() {
  std::unique_lock<std::mutex> lock(mu_);
  closed_ = true;
  if (listener_) listener_->Shutdown();
  for (const auto& [fd, state] : conns_) {
    if (state == ConnState::kIdle) shutdown(fd, SHUT_RDWR);
  }
  // A browser whose login has just been handed over is still owed its page.
  if (!tasks_done_.wait_for(lock, kCloseGrace, [this] { return tasks_ == 0; })) {
    for (const auto& [fd, state] : conns_) shutdown(fd, SHUT_RDWR);
  }
  tasks_done_.wait(lock, [this] { return tasks_ == 0; });
}

// peerAddr returns the other end of a connection as "a.b.c.d:port" ("" when unknown).
static std::string peerAddr(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  char ip[INET_ADDRSTRLEN];
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET ||
      inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip) == nullptr) {
    return "";
  }
  return Sprintf("%s:%d", std::string(ip), ntohs(a.sin_port));
}

void HTTPServer::serveConn(int fd) {
  ConnReader in(fd);
  const std::string remote_addr = peerAddr(fd);
  if (idle_timeout_.count() > 0) {
    // recv and send then fail after that long without progress, which ends the connection.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(idle_timeout_.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((idle_timeout_.count() % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  while (true) {
    size_t head_end = 0;
    ConnReader::Status st = in.ReadUntil("\r\n\r\n", kMaxHeaderBytes, &head_end);
    if (st == ConnReader::Status::kClosed) return;
    Request req;
    req.remote_addr = remote_addr;
    Response res;
    bool close = false;
    int status = 400;
    if (st == ConnReader::Status::kTooLarge) {
      req.method = "GET";
      PlainError(res, 431, "431 Request Header Fields Too Large");
      WriteResponse(fd, req, res, true);
      return;
    }
    std::string head = in.Take(head_end);
    if (!ParseHead(std::string_view(head).substr(0, head.size() - 2), &req, &status) ||
        !ReadBody(fd, in, &req, &status, &close)) {
      if (close) return;  // the body broke off: nothing to answer
      PlainError(res, status, Sprintf("%d %s", status, StatusText(status)));
      WriteResponse(fd, req, res, true);
      return;
    }
    const std::string conn_header = req.HeaderValue("Connection");
    if (conn_header.find("close") != std::string::npos ||
        (req.proto == "HTTP/1.0" && !EqualNoCase(conn_header, "keep-alive"))) {
      close = true;
    }
    // From here until the answer is written, Close lets the request finish.
    if (!setState(fd, ConnState::kBusy)) return;
    handler_(req, res);
    if (res.abandoned) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) close = true;
    }
    if (!WriteResponse(fd, req, res, close) || close) return;
    if (!setState(fd, ConnState::kIdle)) return;
  }
}

}  // namespace ostra::httpserver

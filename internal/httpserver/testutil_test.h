// Test helpers: a raw HTTP/1.1 client over a real loopback socket (exact
// bytes, bounded waits) and a logger that keeps its lines.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/httpserver/rawsock_test.h"
#include "internal/logutil/logger.h"
#include "internal/logutil/testing/line_log.h"

namespace ostra::httpserver::testing {

// kWaitMillis bounds every wait of a test for the other side.
inline constexpr int kWaitMillis = 10000;

struct RawResponse {
  int status = 0;               // 0: the connection ended without an answer
  std::map<std::string, std::string> header;  // names in lower case
  std::string body;
};

class RawConn {
 public:
  explicit RawConn(const std::string& port) {
    connected_ = rawsock::Connect(static_cast<uint16_t>(std::stoi(port)), &fd_);
  }
  ~RawConn() { rawsock::Close(fd_); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  bool connected() const { return connected_; }

  bool Send(const std::string& bytes) {
    return rawsock::SendAll(fd_, bytes.data(), bytes.size());
  }
  // Readable waits up to `millis` for bytes or the end of the connection.
  bool Readable(int millis) {
    if (!buf_.empty()) return true;
    return rawsock::WaitReadable(fd_, millis);
  }
  // Read reads one response (Content-Length framing); status 0 when the
  // connection ended or nothing came within kWaitMillis.
  RawResponse Read() {
    RawResponse r;
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return r;
    }
    std::string head = buf_.substr(0, head_end);
    buf_.erase(0, head_end + 4);
    r.status = std::stoi(head.substr(9, 3));
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.header[name] = line.substr(colon + 2);
      pos = next;
    }
    size_t length = r.header.count("content-length") ? std::stoul(r.header["content-length"]) : 0;
    while (buf_.size() < length) {
      if (!fill()) return RawResponse{};
    }
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }
  // Ended reports whether the server closed the connection (within kWaitMillis).
  bool Ended() { return !fill(); }

 private:
  bool fill() {
    if (!Readable(kWaitMillis)) return false;
    char chunk[65536];
    long n = rawsock::Recv(fd_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// Exchange sends one request on a new connection and reads the answer.
inline RawResponse Exchange(const std::string& port, const std::string& request) {
  RawConn c(port);
  if (!c.connected() || !c.Send(request)) return {};
  return c.Read();
}

// LineLog keeps every logged line; WaitFor waits the tests' usual bound.
class LineLog : public logutil::testing::LineLog {
 public:
  using logutil::testing::LineLog::WaitFor;
  bool WaitFor(const std::string& line) { return WaitFor(line, std::chrono::milliseconds(kWaitMillis)); }
  static std::shared_ptr<LineLog> Make() { return std::make_shared<LineLog>(); }
};

}  // namespace ostra::httpserver::testing

// A small HTTP/1.1 server for the program's loopback pages: it reads
// requests (Content-Length or chunked bodies, "Expect: 100-continue",
// keep-alive and pipelining), calls one handler per request on the
// connection's own task, and writes the handler's response. Close ends the
// listener and every idle connection at once, the way a browser callback
// server has to disappear when its login is over; a request that is being
// answered gets a short grace period to finish writing its answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/task.h"
#include "internal/httpserver/listener.h"
#include "internal/logutil/logger.h"

namespace ostra::httpserver {

// Header is an ordered list of header fields as received or to be sent.
using Header = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;     // "GET", "POST", ... as sent
  std::string target;     // the request target as sent, e.g. "/callback?a=1"
  std::string path;       // the decoded path of the target
  std::string raw_query;  // the query of the target without "?", still encoded
  std::string proto;      // "HTTP/1.1" or "HTTP/1.0"
  Header header;
  std::string body;
  bool body_too_large = false;  // the body exceeded kMaxBodyBytes and was not read
  std::string remote_addr;

  // HeaderValue returns the first value of a header field (name compared
  // without regard to case), or "" when there is none.
  std::string HeaderValue(std::string_view name) const;
  // HeaderCount returns how many fields of that name were sent.
  size_t HeaderCount(std::string_view name) const;
};

struct Response {
  int status = 200;
  Header header;
  std::string body;
  // abandoned: the handler gave the request up (the server is closing);
  // nothing is sent and the connection is closed.
  bool abandoned = false;

  // SetHeader replaces every field of that name with one value.
  void SetHeader(std::string_view name, std::string value);
};

// kMaxHeaderBytes bounds the request line and header fields together.
inline constexpr size_t kMaxHeaderBytes = (1 << 20) + 4096;
// kMaxBodyBytes bounds a request body that the server reads for a handler.
inline constexpr size_t kMaxBodyBytes = 10 << 20;
// kCloseGrace bounds how long Close lets requests in progress finish
// writing their answers before it cuts their connections.
inline constexpr std::chrono::seconds kCloseGrace{3};

using Handler = std::function<void(const Request&, Response&)>;

// ErrServerClosed is the result of Serve after Close: "http: Server closed".
extern const Error ErrServerClosed;

// StatusText returns the standard reason phrase of a status code.
std::string_view StatusText(int status);

// NotFound writes the standard "not found" answer.
void NotFound(Response& res);
// PlainError writes a plain-text error answer with exactly `text` as the body.
void PlainError(Response& res, int status, std::string_view text);

class HTTPServer {
 public:
  // The handler is called on the connection's task, once per request.
  HTTPServer(Handler handler, logutil::LoggerPtr logger);
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // SetIdleTimeout limits how long a connection may send or take nothing
  // while a request is read or an answer written; a connection that stays
  // silent longer is closed. Zero (the default) sets no limit. Call before
  // Serve.
  void SetIdleTimeout(std::chrono::milliseconds timeout) { idle_timeout_ = timeout; }

  // Serve accepts connections on `listener` until Close. Returns
  // ErrServerClosed after Close, or the accept error that ended it
  // (temporary accept failures are logged and retried).
  Error Serve(Listener* listener);

  // Close stops accepting and shuts every connection that is not in the
  // middle of a request down at once. A request whose handler is running
  // or whose answer is being written may finish (the answer then ends the
  // connection) for up to kCloseGrace; after that its connection is cut
  // too. Waits until the connection tasks and Serve have let go of the
  // server. Must not be called from a handler.
  void Close();

 private:
  enum class ConnState { kIdle, kBusy };  // kBusy: from a complete request to its written answer
  void serveConn(int fd);
  bool track(int fd);
  void untrack(int fd);
  bool setState(int fd, ConnState state);
  void taskDone();

  const Handler handler_;
  const logutil::LoggerPtr logger_;
  std::chrono::milliseconds idle_timeout_{0};
  std::mutex mu_;             // guards closed_, listener_, conns_, tasks_
  std::condition_variable tasks_done_;
  int tasks_ = 0;             // Serve and every connection task still running
  bool closed_ = false;
  Listener* listener_ = nullptr;        // the listener Serve is using, if any
  std::map<int, ConnState> conns_;      // sockets of the open connections
};

}  // namespace ostra::httpserver

// A small HTTP/1.1 server for the program's loopback pages. Its connections
// live on an event loop (reading requests with Content-Length or chunked
// bodies, "Expect: 100-continue", keep-alive and pipelining, and writing the
// answers), so a connection costs a descriptor and a little memory, never a
// thread. Only complete requests reach the handler, which runs on a task of
// a small bounded pool. At accept an optional peer check admits or refuses
// the connection before any of its bytes is read, and each peer may hold a
// bounded number of connections. Close ends the listener and every idle
// connection at once, the way a browser callback server has to disappear
// when its login is over; a request that is being answered gets a short
// grace period to finish writing its answer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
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
// kDefaultMaxConnsPerPeer bounds the connections one peer may hold open.
inline constexpr size_t kDefaultMaxConnsPerPeer = 64;
// kDefaultMaxHandlers bounds the handler tasks running at once; complete
// requests beyond it wait in order for a free task.
inline constexpr size_t kDefaultMaxHandlers = 8;

using Handler = std::function<void(const Request&, Response&)>;

// ErrServerClosed is the result of Serve after Close: "http: Server closed".
extern const Error ErrServerClosed;

// StatusText returns the standard reason phrase of a status code.
std::string_view StatusText(int status);

// NotFound writes the standard "not found" answer.
void NotFound(Response& res);
// PlainError writes a plain-text error answer with exactly `text` as the body.
void PlainError(Response& res, int status, std::string_view text);

// PeerVerdict is a peer check's decision on a new connection.
struct PeerVerdict {
  // key names the peer (e.g. "uid 1000"); connections are counted, and
  // refusals logged at a limited rate, per key.
  std::string key;
  // refuse_status, when not 0, refuses the connection: the answer
  // refuse_status with the plain-text body refuse_body is written before
  // anything is read, then the connection ends.
  int refuse_status = 0;
  std::string refuse_body;
  // log is logged (rate-limited) when the connection is refused.
  std::string log;
};
// PeerCheck decides on a connection from `remote_addr` ("a.b.c.d:port")
// whose socket is `fd`, at accept, on the event loop: it must not wait for
// the network.
using PeerCheck = std::function<PeerVerdict(int fd, const std::string& remote_addr)>;
// TaskStarter starts a handler task; an error fails only that request.
using TaskStarter = std::function<Error(std::function<void()>)>;

class HTTPServer {
 public:
  // The handler is called on a task of the server's pool, once per request.
  HTTPServer(Handler handler, logutil::LoggerPtr logger);
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Settings; call them before Serve.
  // SetRequestTimeout bounds the time from the moment a connection may send
  // a request (its accept, or the end of the previous answer) until the whole
  // request, head and body, has arrived, and the time to write an answer; a
  // connection that overruns it is closed. Zero (the default) sets no limit.
  void SetRequestTimeout(std::chrono::milliseconds timeout);
  // SetPeerCheck installs the check run at accept (none: every peer is "").
  void SetPeerCheck(PeerCheck check);
  // SetMaxConnsPerPeer bounds the open connections of one peer key; one
  // more is answered 503 "too many connections" and closed.
  void SetMaxConnsPerPeer(size_t max);
  // SetMaxHandlers bounds the handler tasks running at once.
  void SetMaxHandlers(size_t max);
  // SetTaskStarter replaces Go as the way handler tasks start (tests).
  void SetTaskStarter(TaskStarter starter);

  // Serve accepts connections on `listener` until Close, serving them on an
  // event loop. Returns ErrServerClosed after Close, or the accept error
  // that ended it (temporary accept failures are logged and retried).
  Error Serve(Listener* listener);

  // Close stops accepting and ends every connection that is not in the
  // middle of a request at once. A request whose handler is running or
  // whose answer is being written may finish (the answer then ends the
  // connection) for up to kCloseGrace; after that its connection is cut
  // too. Then waits until the running handlers have returned and Serve has
  // let go of the server. Must not be called from a handler.
  void Close();

  // OpenConns counts the connections open now (refused ones included).
  size_t OpenConns() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace ostra::httpserver

// The small HTTP/1.1 layer of the development relay: reading one request head
// from a byte source, query and cookie parsing, URL encoding, and writing
// simple responses. A connection carries requests one after another (HTTP/1.1
// persistent connections) until the client or the relay closes it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace ostra::devrelay {

// Request is one parsed request head (and a form body when one was sent).
struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string version;  // as sent, e.g. "HTTP/1.1"
  std::string path;    // decoded path without the query
  std::multimap<std::string, std::string> query;  // decoded query (and form) parameters
  std::map<std::string, std::string> headers;     // names in lower case; repeated names joined with ", "
  std::string body;

  // Param returns the first value of a query parameter, or "".
  std::string Param(const std::string& name) const;
  bool HasParam(const std::string& name) const { return query.count(name) > 0; }
  // Header returns a header's value by lower-case name, or "".
  std::string Header(const std::string& lower_name) const;
  // Cookie returns the value of one cookie of the Cookie header, or "".
  std::string Cookie(std::string_view name) const;
};

// ReadFn reads up to n bytes into buf; returns the count, 0 at end, <0 on error.
using ReadFn = std::function<long(char* buf, size_t n)>;

// The largest request head and body the relay reads.
constexpr size_t kMaxHeadBytes = 16 * 1024;
constexpr size_t kMaxBodyBytes = 16 * 1024;

// ErrNoRequest: the connection ended (or went quiet past its time-out) before
// the first byte of a request; the normal end of a persistent connection.
extern const Error ErrNoRequest;

// ReadRequest reads one request head (and a body of Content-Length bytes);
// *leftover receives bytes read past the request (the start of WebSocket frames).
Result<Request> ReadRequest(const ReadFn& read, std::string* leftover);

// ParseQuery adds the decoded key/value pairs of a query string to *out.
void ParseQuery(std::string_view query, std::multimap<std::string, std::string>* out);
// URLEncode escapes a query value (everything but unreserved characters).
std::string URLEncode(std::string_view s);

// Response builds a complete response with Content-Length and "Connection: close".
std::string Response(int status, std::string_view content_type, std::string_view body,
                     const std::map<std::string, std::string>& extra_headers = {});
// KeepAlive turns a response built by Response into one that leaves the
// connection open for the next request (its "Connection: close" removed).
std::string KeepAlive(std::string response);
// WantsKeepAlive tells whether a request allows the connection to stay open:
// HTTP/1.1 without "Connection: close".
bool WantsKeepAlive(const Request& req);
// StatusText returns the reason phrase of a status code.
std::string_view StatusText(int status);

}  // namespace ostra::devrelay

// Requests and responses of the HTTP server: header look-ups, the standard
// reason phrases and the plain-text and "not found" answers.
#include "internal/httpserver/http1.h"

#include <algorithm>

#include "internal/httpserver/request_reader.h"

namespace ostra::httpserver {

const Error ErrServerClosed = NewError("http: Server closed");

// A linear scan in header order, so with repeated fields the earliest one wins; a missing field
// and a field with an empty value both give "".
std::string Request::HeaderValue(std::string_view name) const {
  for (const auto& [n, v] : header) {
    if (EqualFold(n, name)) return v;
  }
  return "";
}

size_t Request::HeaderCount(std::string_view name) const {
  // Counts every field whose name matches without regard to case, so "Host" and "host" sent once
  // each give 2.
  return static_cast<size_t>(std::count_if(header.begin(), header.end(), [&](const auto& f) {
    return EqualFold(f.first, name);
  }));
}

void Response::SetHeader(std::string_view name, std::string value) {
  // Removing every match before appending leaves exactly one field of that name, now at the end of
  // the list and spelled as `name`.
  std::erase_if(header, [&](const auto& f) { return EqualFold(f.first, name); });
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
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    // Codes not listed get the generic phrase "Status" rather than an empty string.
    default: return "Status";
  }
}

// Overwrites the status and any earlier body; nosniff asks browsers not to guess a content type
// other than plain text from the body.
void PlainError(Response& res, int status, std::string_view text) {
  res.status = status;
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.body = std::string(text);
}

void NotFound(Response& res) { PlainError(res, 404, "404 page not found\n"); }

}  // namespace ostra::httpserver

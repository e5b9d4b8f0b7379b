// Incremental reading of HTTP/1.1 requests from a connection's bytes as they
// arrive: the request line and header fields, then a Content-Length or
// chunked body. It keeps its place between calls, so an event loop can feed
// it whatever one read returned; bytes past one request stay for the next
// (pipelining).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/httpserver/http1.h"

namespace ostra::httpserver {

// EqualFold compares two texts without regard to ASCII case.
bool EqualFold(std::string_view a, std::string_view b);

class RequestReader {
 public:
  enum class Step {
    kNeedMore,  // the request is not complete yet: read more
    kDone,      // Take() returns the request
    kRefuse,    // answer Status() (with a plain-text body) and close
    kBroken,    // the body broke off or is malformed: close without answering
  };

  // Advance parses what `buf` holds beyond what was consumed so far.
  Step Advance(std::string& buf);
  // Status is the status to refuse with after kRefuse.
  int Status() const { return status_; }
  // WantsContinue reports (once) that the client waits for "100 Continue"
  // before it sends the body.
  bool WantsContinue() {
    bool w = want_continue_;
    want_continue_ = false;
    return w;
  }
  // Take returns the complete request and removes its bytes from `buf`;
  // *close says the connection cannot carry another request after it. The
  // reader is then ready for the next request.
  Request Take(std::string& buf, bool* close);

 private:
  enum class Phase { kHead, kFixedBody, kChunkSize, kChunkData, kTrailer, kDone };
  Step startBody();
  Step chunks(std::string& buf);

  Phase phase_ = Phase::kHead;
  size_t pos_ = 0;        // bytes of buf consumed by the current request
  size_t scan_from_ = 0;  // where the search for the end of the head goes on
  size_t remaining_ = 0;  // body (or chunk) bytes still to come
  int status_ = 400;
  bool close_ = false;
  bool want_continue_ = false;
  Request req_;
};

}  // namespace ostra::httpserver

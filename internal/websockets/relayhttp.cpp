// GET requests to a relay over libcurl.
#include "internal/websockets/relayhttp.h"

#include "internal/websockets/curl_share.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <strings.h>

#include "internal/base/format.h"

namespace ostra::websockets {
namespace {

// BodySink collects a response body up to kMaxRelayResponseBytes.
struct BodySink {
  // Points at the HTTPResponse body that Get owns. The sink lives on Get's stack, and libcurl uses
  // it only during curl_easy_perform.
  std::string* body;
  // OnBody sets this flag so that Get can tell a size refusal apart from other write failures.
  // libcurl reports both as CURLE_WRITE_ERROR.
  bool too_large = false;
};

// This is libcurl's write callback, and each call delivers size*n bytes. The check is on the
// running total: with the 1<<20 (1048576) byte limit, a body already at 1048000 bytes plus a
// 1000-byte chunk reaches 1049000, so the chunk is refused. A body of exactly the limit is kept.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  if (sink->body->size() + size * n > kMaxRelayResponseBytes) {
    sink->too_large = true;
    return 0;  // less than given: libcurl ends the transfer with CURLE_WRITE_ERROR
  }
  sink->body->append(data, size * n);
  return size * n;
}

// HeaderLineOK reports whether a header field can be sent as one line:
// a token name and a value without CR, LF or NUL.
bool HeaderLineOK(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  }
  // The explicit length 3 puts the NUL into the search set. A plain literal would end at "\r\n".
  return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// libcurl calls this once per raw header line, including the status line and the closing blank
// line. Lines without a colon only matter for the status-line reset.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  std::string line(data, size * n);
  // The list is reset at every status line, so only the last response's headers survive, together
  // with the Set-Cookie values Get reads from them.
  if (line.starts_with("HTTP/")) headers->clear();  // a new response (after 100 Continue)
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    // Spaces, tabs and the line ending are trimmed from the value only. For example, "Set-Cookie:
    // a=1\r\n" gives "a=1", and a value that is all blanks gives "". The name is kept exactly as
    // received.
    size_t b = value.find_first_not_of(" \t");
    size_t e = value.find_last_not_of(" \t\r\n");
    headers->emplace_back(line.substr(0, colon), b == std::string::npos ? "" : value.substr(b, e - b + 1));
  }
  return size * n;
}

// These codes set TransportError's certificate flag, so callers can tell a verification failure
// from other transport errors.
bool IsCertificateFailure(CURLcode code) {
  return code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE ||
         code == CURLE_SSL_ISSUER_ERROR || code == CURLE_SSL_PINNEDPUBKEYNOTMATCH;
}

// The value is atomic so SetRelayRequestTimeout may run on another thread while requests are made.
// Each Get reads it once.
std::atomic<long> request_timeout_ms{kRelayRequestTimeout.count()};

}  // namespace

void SetRelayRequestTimeout(std::chrono::milliseconds timeout) { request_timeout_ms.store(timeout.count()); }

std::string HTTPResponse::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

RelayHTTPClient::RelayHTTPClient(bool insecure, std::shared_ptr<CookieJar> jar)
    : insecure_(insecure), jar_(std::move(jar)) {
  InitCurl();
}

Result<HTTPResponse> RelayHTTPClient::Get(const URL& url,
                                          const std::vector<std::pair<std::string, std::string>>& headers) const {
  CURL* h = ThreadHandle();
  // A null handle fails the request before any header is built.
  if (!h) return NewError("unable to create an HTTP request");
  HTTPResponse response;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string target = url.String();
  curl_slist* list = nullptr;
  // The jar's Cookie field goes first, followed by the caller's headers in their given order.
  std::string cookie = jar_ ? jar_->Header(url) : "";
  std::vector<std::pair<std::string, std::string>> fields;
  if (!cookie.empty()) fields.emplace_back("Cookie", cookie);
  fields.insert(fields.end(), headers.begin(), headers.end());
  // Every field is checked before any is appended, so one bad field returns before a list is built
  // or a byte is sent. The jar's cookie value is checked too.
  for (const auto& [k, v] : fields) {
    if (!HeaderLineOK(k, v)) return Errorf("Get %q: invalid header field %q", target, k);
  }
  for (const auto& [k, v] : fields) list = curl_slist_append(list, (k + ": " + v).c_str());
  // The owner frees the list on every return below. It must outlive curl_easy_perform, because
  // CURLOPT_HTTPHEADER only keeps the pointer.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_list(list, curl_slist_free_all);

  PrepareHTTPSRequest(h, target.c_str(), insecure_);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  // The sink, errbuf and response.headers are all locals of this call. The options set here point
  // into them.
  BodySink sink{&response.body};
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // The timeout is read at each request, so a change made through SetRelayRequestTimeout applies
  // to requests that start later.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, request_timeout_ms.load());
  CURLcode code = curl_easy_perform(h);
  // This is checked before the code because an oversize body surfaces as CURLE_WRITE_ERROR. The
  // size message replaces libcurl's generic one, and the certificate flag is false.
  if (sink.too_large) {
    return MakeError<TransportError>(
        Sprintf("Get %q: response body larger than %d bytes", target, kMaxRelayResponseBytes), false);
  }
  if (code != CURLE_OK) {
    // libcurl's error buffer is preferred when it was filled, and the generic text for the code is
    // the fallback.
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(code);
    return MakeError<TransportError>(Sprintf("Get %q: %s", target, why), IsCertificateFailure(code));
  }
  // Any HTTP status, 4xx and 5xx included, comes back as a response rather than an error.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  if (jar_) {
    for (const auto& [k, v] : response.headers) {
      // Each Set-Cookie field of the final response goes to the jar, with the name compared
      // without case.
      if (strcasecmp(k.c_str(), "Set-Cookie") == 0) jar_->SetFromHeader(url, v);
    }
  }
  return response;
}

}  // namespace ostra::websockets

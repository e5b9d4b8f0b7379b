// libcurl behind PostForm. Cancellation is polled from libcurl's progress
// callback, which runs at least about once a second even while the peer
// sends nothing.
#include "internal/tcpproxy/get_relay_http.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "internal/base/format.h"
#include "internal/websockets/curl_share.h"

namespace ostra::tcpproxy {
namespace {

// Runs curl_global_init once per process through call_once. A failed init aborts the process,
// because no transfer could run without it.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) abort();
  });
}

// The state that the body and progress callbacks share during one curl_easy_perform. It points at
// PostForm's stack objects, so it is valid only while that call runs.
struct Transfer {
  const Context* ctx;
  FormPostAnswer* answer;
  size_t max_body;
};

// Appends chunks until the cap is reached. For example, with max_body 100, 90 bytes held and a
// 20-byte chunk, it appends 10 bytes, sets too_large and returns 0; libcurl treats any return
// other than len as a failure.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string& body = t->answer->body;
  if (body.size() + len > t->max_body) {
    body.append(data, t->max_body - body.size());
    t->answer->too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  body.append(data, len);
  return len;
}

// A nonzero return makes libcurl stop the transfer with CURLE_ABORTED_BY_CALLBACK.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Cancelled() ? 1 : 0;
}

// These codes get the "x509: " prefix that callers test for.
bool isCertificateFailure(CURLcode code) {
  return code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE ||
         code == CURLE_SSL_ISSUER_ERROR || code == CURLE_SSL_PINNEDPUBKEYNOTMATCH;
}

}  // namespace

Result<FormPostAnswer> PostForm(const Context& ctx, const std::string& url, std::string_view body, bool insecure,
                                size_t max_body_bytes) {
  globalInit();
  // An already cancelled context fails before any handle is touched.
  if (Error err = ctx.Err()) return Errorf("Post %q: %w", url, err);
  CURL* h = ostra::websockets::ThreadHandle();
  if (!h) return NewError("unable to create an HTTP request");
  FormPostAnswer answer;
  Transfer transfer{&ctx, &answer, max_body_bytes};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* list = nullptr;
  list = curl_slist_append(list, "Content-Type: application/x-www-form-urlencoded");
  // A header with an empty value removes the one libcurl would add: here Accept, and next the
  // "Expect: 100-continue" that a POST would wait on.
  list = curl_slist_append(list, "Accept:");
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(list, curl_slist_free_all);

  ostra::websockets::PrepareHTTPSRequest(h, url.c_str(), insecure);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // The size is set before COPYPOSTFIELDS, so libcurl copies exactly body.size() bytes instead of
  // measuring with strlen. The copy lets the temporary string die right after the call.
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
  curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, std::string(body).c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  // Turns on the xferinfo callback; without it cancellation would never be polled.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode code = curl_easy_perform(h);
  // Checked first because the cap's abort shows up as CURLE_WRITE_ERROR. The truncated body and
  // its status come back as a success, and the caller must test too_large.
  if (answer.too_large) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
  }
  if (code == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) return Errorf("Post %q: %w", url, ctx.Err());
  if (code != CURLE_OK) {
    // The error buffer's detail is preferred; curl_easy_strerror is used when it is empty.
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(code);
    if (isCertificateFailure(code)) why = "x509: " + why;
    return Errorf("Post %q: %s", url, why);
  }
  // Any HTTP answer, including 4xx and 5xx, is returned without an error.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

}  // namespace ostra::tcpproxy

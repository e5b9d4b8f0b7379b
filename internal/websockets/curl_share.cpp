// The process-wide libcurl share and its locks.
#include "internal/websockets/curl_share.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace ostra::websockets {

namespace {

// One lock per kind of shared data, as libcurl asks for.
std::mutex locks[CURL_LOCK_DATA_LAST];

// libcurl passes the kind of data to lock; shared and exclusive access both take the same plain
// mutex.
void lockData(CURL*, curl_lock_data data, curl_lock_access, void*) { locks[data].lock(); }
void unlockData(CURL*, curl_lock_data data, void*) { locks[data].unlock(); }

CURLSH* makeShare() {
  InitCurl();
  CURLSH* share = curl_share_init();
  if (!share) return nullptr;
  // The lock callbacks are installed before any kind of data is shared.
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lockData);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlockData);
  // Connections, TLS sessions and name lookups are shared; cookies are not.
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  return share;
}

}  // namespace

void InitCurl() {
  static std::once_flag once;
  // call_once runs curl_global_init once even when several threads call first at the same time.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURL* ThreadHandle() {
  // The deleter curl_easy_cleanup frees the handle when its thread exits.
  thread_local std::unique_ptr<CURL, void (*)(CURL*)> handle(nullptr, curl_easy_cleanup);
  if (!handle) {
    InitCurl();
    handle.reset(curl_easy_init());
    // A failed init leaves the handle null, so the thread's next call tries again.
    if (!handle) return nullptr;
  }
  // The reset clears the previous request's options while the handle keeps its connections and
  // caches.
  curl_easy_reset(handle.get());
  return handle.get();
}

void PrepareHTTPSRequest(CURL* h, const char* url, bool insecure) {
  // Kept for the life of the process: handles may be in use until exit.
  static CURLSH* share = makeShare();
  if (share) curl_easy_setopt(h, CURLOPT_SHARE, share);
  curl_easy_setopt(h, CURLOPT_URL, url);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // insecure turns off both the peer and the host-name checks; 2 is libcurl's full host-name
  // check.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, insecure ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, insecure ? 0L : 2L);
  // An unset or empty SSL_CERT_FILE leaves libcurl's default roots in use.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(h, CURLOPT_CAINFO, ca);
}

}  // namespace ostra::websockets

// The process-wide libcurl share and its locks.
#include "internal/websockets/curl_share.h"

#include <curl/curl.h>

#include <mutex>

namespace ostra::websockets {

namespace {

// One lock per kind of shared data, as libcurl asks for.
std::mutex locks[CURL_LOCK_DATA_LAST];

void lockData(CURL*, curl_lock_data data, curl_lock_access, void*) { locks[data].lock(); }
void unlockData(CURL*, curl_lock_data data, void*) { locks[data].unlock(); }

CURLSH* makeShare() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLSH* share = curl_share_init();
  if (!share) return nullptr;
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lockData);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlockData);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  return share;
}

}  // namespace

void ShareConnections(CURL* h) {
  // Kept for the life of the process: handles may be in use until exit.
  static CURLSH* share = makeShare();
  if (share) curl_easy_setopt(h, CURLOPT_SHARE, share);
}

}  // namespace ostra::websockets

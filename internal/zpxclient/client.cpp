// Requests to the agent with libcurl: HTTPS only, no proxy, no redirects,
// a total limit of one second, and the configured trust.
#include "internal/zpxclient/client.h"

#include <curl/curl.h>

#include <memory>
#include <vector>

#include "internal/base/format.h"
#include "internal/zpxclient/system_trust.h"

namespace ostra::zpxclient {
namespace {

// Write callback that accepts every response byte and keeps none; returning size * n tells libcurl
// that all bytes were handled, and anything less would abort the transfer.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// Only the first letter is checked, so "POST" gives "Post" and any other method gives "Get".
std::string MethodName(const char* method) { return method[0] == 'P' ? "Post" : "Get"; }

}  // namespace

zpxHttpClient::zpxHttpClient(std::string host, int min_port, int max_port, std::string ca_pem,
                             logutil::LoggerPtr logger)
    : zpxHost(std::move(host)), minPort(min_port), maxPort(max_port), caPem(std::move(ca_pem)),
      logger(std::move(logger)) {}

// Each call makes and frees its own easy handle; reply.status stays 0 whenever err is set.
zpxHttpClient::Reply zpxHttpClient::request(const char* method, const std::string& url, const std::string* body) {
  Reply reply;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    reply.err = NewError("cannot make an HTTP request");
    return reply;
  }
  CURL* c = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, (std::string("Origin: ") + Origin()).c_str());
  if (body) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    // An empty "Expect:" removes libcurl's Expect header, so the post body is sent without waiting
    // for a 100 Continue.
    headers = curl_slist_append(headers, "Expect:");
  }
  // The header list is freed only when the function returns, so it stays valid through
  // curl_easy_perform, which reads it.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers, curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // An empty proxy string stops libcurl from taking a proxy from the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kRequestTimeoutMillis);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (!caPem.empty()) {
    // CURL_BLOB_COPY makes libcurl copy the PEM, so the local blob may end with this block;
    // clearing CAPATH leaves that PEM as the only trusted source.
    curl_blob blob{const_cast<char*>(caPem.data()), caPem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  } else {
    UseSystemRoots(c);
  }
  if (body) {
    // Setting POSTFIELDS is what makes the request a POST; the method argument only names it in
    // error text.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // errbuf carries libcurl's detailed message when filled; otherwise the generic text for rc is
    // used.
    reply.err = NewError(Sprintf("%s %q: %s", MethodName(method), url, errbuf[0] ? errbuf : curl_easy_strerror(rc)));
    return reply;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

bool zpxHttpClient::isZpxAlive(int port) {
  // Only a 204 counts as alive; a 200 or a failed TLS check means not alive.
  Reply r = request("GET", Sprintf("%s:%d%s", zpxHost, port, "/feature?fid=subzero"), nullptr);
  return !r.err && r.status == 204;
}

Error zpxHttpClient::findZpxEndpoint() {
  std::vector<int> live;
  // Probes run one after another, each up to the one-second limit, so six silent ports can take
  // about six seconds.
  for (int port = minPort; port <= maxPort; ++port) {
    if (isZpxAlive(port)) live.push_back(port);
  }
  if (live.empty()) return NewError("unable to find ZPX service, is it running?");
  // With two or more live ports zpxCurrentPort is left unchanged; for example, ports 53100 and
  // 53104 give "[53100 53104]".
  if (live.size() > 1) {
    std::string list = "[";
    for (size_t i = 0; i < live.size(); ++i) list += (i ? " " : "") + std::to_string(live[i]);
    return NewError(Sprintf("multiple ZPX services found, not supported: %v", list + "]"));
  }
  // Only the port write is locked, so probing runs without holding the mutex.
  std::lock_guard<std::mutex> guard(lock);
  zpxCurrentPort = live[0];
  logger->Printf("Successfully found ZPX service: %s:%d", zpxHost, zpxCurrentPort);
  return {};
}

int zpxHttpClient::CurrentPort() {
  std::lock_guard<std::mutex> guard(lock);
  return zpxCurrentPort;
}

Error zpxHttpClient::sendMessageToZpx(std::string_view path, const std::string& body) {
  // Port 0, meaning none found yet, fails the probe, so the first send searches; a failed search
  // returns its error and nothing is posted.
  if (!isZpxAlive(CurrentPort())) {
    if (Error err = findZpxEndpoint()) return err;
  }
  // The port is read again because the search may have changed it.
  Reply r = request("POST", Sprintf("%s:%d%s", zpxHost, CurrentPort(), path), &body);
  if (r.err) return r.err;
  if (r.status != 204) return NewError(Sprintf("did not receive a %d, got a %d", 204, r.status));
  return {};
}

Error zpxHttpClient::sendErrorMessage(ErrorCode code) {
  // {"error_code":<code>}: compact JSON of the one-member message.
  const std::string body = Sprintf("{\"error_code\":%d}", code);
  Error err = sendMessageToZpx("/ostralink/error", body);
  if (err) {
    logger->Printf("Unable to send error code to ZPX: %d", code);
  } else {
    logger->Printf("Sent error code to ZPX: %d", code);
  }
  return err;
}

}  // namespace ostra::zpxclient

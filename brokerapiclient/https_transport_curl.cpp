// libcurl and OpenSSL behind HTTPSTransport. The trusted roots go to libcurl
// as an in-memory CA bundle with no CA directory, so that each connection
// builds its own store holding only the given roots. (A store of ours put into
// each connection's SSL_CTX was filled by libcurl, when the server's first
// bytes arrived, with its built-in CA file and directory: the system's roots
// became trusted, and connections of several threads changed the one shared
// store at the same time.)
#include "brokerapiclient/https_transport.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "internal/base/format.h"

namespace ostra::brokerapiclient {

struct HTTPSTransport::Roots {
  std::string pem;  // the trusted certificates, as PEM
};

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) abort();
  });
}

// readCertificates parses every certificate in pem; the caller frees them.
std::vector<X509*> readCertificates(std::string_view pem) {
  std::vector<X509*> certs;
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  if (bio == nullptr) return certs;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(cert);
  BIO_free(bio);
  ERR_clear_error();  // the end of input is reported as an error
  return certs;
}

// BodySink collects a response body up to kMaxBrokerResponseBytes.
struct BodySink {
  std::string* body;
  bool too_large = false;
};

size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  if (sink->body->size() + size * n > kMaxBrokerResponseBytes) {
    sink->too_large = true;
    return 0;  // less than given: libcurl ends the transfer with CURLE_WRITE_ERROR
  }
  sink->body->append(data, size * n);
  return size * n;
}

// limitText shows a limit as whole seconds ("30s") or milliseconds ("250ms").
std::string limitText(std::chrono::milliseconds limit) {
  const int64_t ms = limit.count();
  return ms >= 1000 && ms % 1000 == 0 ? Sprintf("%ds", ms / 1000) : Sprintf("%dms", ms);
}

std::string methodName(std::string_view method) {
  // Requests are named as "Get" and "Post" in transport errors.
  std::string name(method);
  for (size_t i = 1; i < name.size(); i++) name[i] = char(std::tolower(static_cast<unsigned char>(name[i])));
  return name;
}

}  // namespace

int CountPEMCertificates(std::string_view pem) {
  auto certs = readCertificates(pem);
  for (X509* c : certs) X509_free(c);
  return int(certs.size());
}

HTTPSTransport::HTTPSTransport(HTTPSLimits limits) : limits_(limits) {
  if (limits_.connect <= std::chrono::milliseconds::zero()) limits_.connect = kBrokerConnectTimeout;
  if (limits_.request <= std::chrono::milliseconds::zero()) limits_.request = kBrokerRequestTimeout;
}

Result<std::shared_ptr<const HTTPSTransport>> HTTPSTransport::Verifying(std::string_view pem, HTTPSLimits limits) {
  globalInit();
  auto certs = readCertificates(pem);
  if (certs.empty()) return NewError("Couldn't append certs from pem file");
  std::shared_ptr<HTTPSTransport> t(new HTTPSTransport(limits));
  t->roots_ = new Roots();
  // Only the certificates, re-encoded: whatever else the text holds is not
  // handed on.
  for (X509* c : certs) {
    BIO* out = BIO_new(BIO_s_mem());
    if (out == nullptr || PEM_write_bio_X509(out, c) != 1) abort();
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    t->roots_->pem.append(data, static_cast<size_t>(n));
    BIO_free(out);
    X509_free(c);
  }
  ERR_clear_error();
  return std::shared_ptr<const HTTPSTransport>(std::move(t));
}

std::shared_ptr<const HTTPSTransport> HTTPSTransport::Insecure(HTTPSLimits limits) {
  globalInit();
  return std::shared_ptr<const HTTPSTransport>(new HTTPSTransport(limits));
}

HTTPSTransport::~HTTPSTransport() {
  delete roots_;
}

Result<std::string> HTTPSTransport::Do(std::string_view method, const std::string& url,
                                       const std::vector<std::pair<std::string, std::string>>& headers,
                                       std::string_view body) const {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return NewError("cannot create an HTTP request");
  char errbuf[CURL_ERROR_SIZE] = "";
  std::string response;
  curl_slist* list = nullptr;
  for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  // No "Accept" of libcurl's own, and no "Expect: 100-continue" round trip.
  list = curl_slist_append(list, "Accept:");
  list = curl_slist_append(list, "Expect:");

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // never a proxy from the environment
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // also keeps name resolution within the limits without SIGALRM
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(limits_.connect.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(limits_.request.count()));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  BodySink sink{&response};
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, std::string(body).c_str());
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  if (roots_ == nullptr) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_blob roots{const_cast<char*>(roots_->pem.data()), roots_->pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &roots);  // in place of the built-in CA file
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);      // and no CA directory
  }
  CURLcode rc = curl_easy_perform(curl);
  curl_off_t tls_ready = 0;  // microseconds until the TLS connection was made; 0: never made
  if (rc == CURLE_OPERATION_TIMEDOUT) curl_easy_getinfo(curl, CURLINFO_APPCONNECT_TIME_T, &tls_ready);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  if (sink.too_large) {
    return Errorf("%s %q: response body larger than %d bytes", methodName(method), url, kMaxBrokerResponseBytes);
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    if (tls_ready == 0) {
      return Errorf("%s %q: connection timed out after %s", methodName(method), url,
                    limitText(std::min(limits_.connect, limits_.request)));
    }
    return Errorf("%s %q: request timed out after %s", methodName(method), url, limitText(limits_.request));
  }
  if (rc != CURLE_OK) {
    std::string reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return Errorf("%s %q: %s", methodName(method), url, reason);
  }
  return response;
}

}  // namespace ostra::brokerapiclient

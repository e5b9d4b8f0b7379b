// System roots on Windows: libcurl with OpenSSL has no CA file there, so the
// certificates of the system's ROOT store are loaded into each connection's
// OpenSSL store (CURLSSLOPT_NATIVE_CA).
#include "internal/zpxclient/system_trust.h"

namespace ostra::zpxclient {

void UseSystemRoots(CURL* curl) { curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NATIVE_CA)); }

}  // namespace ostra::zpxclient

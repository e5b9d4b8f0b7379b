// The common set-up of our libcurl requests, and one libcurl share for the
// process: HTTPS requests to relays and relay-lookup
// hosts reuse open connections, TLS sessions and name lookups instead of a
// new TCP connection and full TLS handshake per request. libcurl reuses a
// connection only for a request with the same host and the same TLS settings
// (verification, trusted roots), so the insecure setting never leaks across.
#pragma once

typedef void CURL;

namespace ostra::websockets {

// InitCurl initialises libcurl once for the process.
void InitCurl();

// PrepareHTTPSRequest sets what every relay and relay-lookup request shares:
// the process-wide share, https only, no redirects and no proxy, HTTP/1.1,
// no signals, and certificate checks (off exactly when `insecure`) against
// the system's roots or the file named by SSL_CERT_FILE.
void PrepareHTTPSRequest(CURL* h, const char* url, bool insecure);

// ThreadHandle returns this thread's libcurl handle, reset to libcurl's
// defaults; null when none can be made. The handle keeps its transfer engine
// and its loaded trusted roots from one request to the next, which a fresh
// handle per request builds again (about half a millisecond a request
// here). It is the caller's until the thread's next call; options that
// point at the caller's data are cleared by that call before any use.
CURL* ThreadHandle();

}  // namespace ostra::websockets

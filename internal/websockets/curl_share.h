// One libcurl share for the process: HTTPS requests to relays and relay-lookup
// hosts reuse open connections, TLS sessions and name lookups instead of a
// new TCP connection and full TLS handshake per request. libcurl reuses a
// connection only for a request with the same host and the same TLS settings
// (verification, trusted roots), so the insecure setting never leaks across.
#pragma once

typedef void CURL;

namespace ostra::websockets {

// ShareConnections attaches the process-wide share to the handle h.
void ShareConnections(CURL* h);

}  // namespace ostra::websockets

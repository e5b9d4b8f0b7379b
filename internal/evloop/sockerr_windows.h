// Winsock error codes in the program's text form: each WSAE* code maps to
// the errno value Linux gives in the same case, and its reason reads as the
// Linux build's ("connection refused"), so that messages are the same on
// both systems.
#pragma once

#include <string>

namespace ostra::evloop {

// ErrnoFromWinsock maps a WSAGetLastError code to the nearest errno value
// (EIO for codes with no counterpart).
int ErrnoFromWinsock(int code);
// WinsockErrorText returns the Linux reason text of that errno value.
std::string WinsockErrorText(int code);
// LookupErrorText returns the Linux resolver's text (gai_strerror) for a
// getaddrinfo failure code.
std::string LookupErrorText(int code);

}  // namespace ostra::evloop

// Winsock error codes mapped to errno values and to the reason texts of
// the GNU C library (first letter in lower case, as ErrnoText gives them on
// Linux). The C runtime of Windows has no text for the socket errno values,
// so the texts are kept here.
#include "internal/evloop/sockerr_windows.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cerrno>

namespace ostra::evloop {

namespace {

struct Reason {
  int wsa;
  int err;
  const char* text;
};

// The errno values and texts the Linux build reports for the same cases.
constexpr Reason kReasons[] = {
    {WSAECONNREFUSED, ECONNREFUSED, "connection refused"},
    {WSAETIMEDOUT, ETIMEDOUT, "connection timed out"},
    {WSAENETUNREACH, ENETUNREACH, "network is unreachable"},
    {WSAEHOSTUNREACH, EHOSTUNREACH, "no route to host"},
    {WSAEHOSTDOWN, EHOSTUNREACH, "no route to host"},
    {WSAECONNRESET, ECONNRESET, "connection reset by peer"},
    {WSAECONNABORTED, ECONNABORTED, "software caused connection abort"},
    {WSAENETRESET, ENETRESET, "network dropped connection on reset"},
    {WSAENETDOWN, ENETDOWN, "network is down"},
    {WSAEADDRINUSE, EADDRINUSE, "address already in use"},
    {WSAEADDRNOTAVAIL, EADDRNOTAVAIL, "cannot assign requested address"},
    {WSAEAFNOSUPPORT, EAFNOSUPPORT, "address family not supported by protocol"},
    {WSAEPROTONOSUPPORT, EPROTONOSUPPORT, "protocol not supported"},
    {WSAEMFILE, EMFILE, "too many open files"},
    {WSAENOBUFS, ENOBUFS, "no buffer space available"},
    {WSA_NOT_ENOUGH_MEMORY, ENOMEM, "cannot allocate memory"},
    {WSAEINVAL, EINVAL, "invalid argument"},
    {WSAEFAULT, EFAULT, "bad address"},
    {WSAEACCES, EACCES, "permission denied"},
    {WSAENOTSOCK, ENOTSOCK, "socket operation on non-socket"},
    {WSAEBADF, EBADF, "bad file descriptor"},
    {WSA_INVALID_HANDLE, EBADF, "bad file descriptor"},
    {WSAENOTCONN, ENOTCONN, "transport endpoint is not connected"},
    {WSAEISCONN, EISCONN, "transport endpoint is already connected"},
    {WSAESHUTDOWN, EPIPE, "broken pipe"},
    {WSAEWOULDBLOCK, EAGAIN, "resource temporarily unavailable"},
    {WSAEINPROGRESS, EINPROGRESS, "operation now in progress"},
    {WSAEALREADY, EALREADY, "operation already in progress"},
    {WSAEMSGSIZE, EMSGSIZE, "message too long"},
    {WSAEINTR, EINTR, "interrupted system call"},
    {WSAEOPNOTSUPP, EOPNOTSUPP, "operation not supported"},
};

const Reason* Find(int code) {
  for (const Reason& r : kReasons) {
    if (r.wsa == code) return &r;
  }
  return nullptr;
}

}  // namespace

int ErrnoFromWinsock(int code) {
  const Reason* r = Find(code);
  return r ? r->err : EIO;
}

std::string WinsockErrorText(int code) {
  const Reason* r = Find(code);
  return r ? r->text : "input/output error";
}

std::string LookupErrorText(int code) {
  // getaddrinfo on Windows returns these WSA codes; the EAI_* names are them.
  switch (code) {
    case WSAHOST_NOT_FOUND:
      return "Name or service not known";
    case WSATRY_AGAIN:
      return "Temporary failure in name resolution";
    case WSANO_RECOVERY:
      return "Non-recoverable failure in name resolution";
    case WSANO_DATA:
      return "No address associated with hostname";
    case WSAEAFNOSUPPORT:
      return "ai_family not supported";
    case WSAESOCKTNOSUPPORT:
      return "ai_socktype not supported";
    case WSATYPE_NOT_FOUND:
      return "Servname not supported for ai_socktype";
    case WSAEINVAL:
      return "Bad value for ai_flags";
    case WSA_NOT_ENOUGH_MEMORY:
      return "Memory allocation failure";
    default:
      return "System error";
  }
}

}  // namespace ostra::evloop

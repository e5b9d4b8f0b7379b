// The operating system's part of a TCP connect on the loop (connect.cpp):
// name lookup, non-blocking stream sockets and the connect's outcome, with
// errors in the Linux build's words on every system. Sockets are ints (a
// Winsock SOCKET fits: Windows keeps kernel handles within 32 bits).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace ostra::evloop::connectos {

// Address is one resolved socket address, copied out of the lookup.
struct Address {
  int family = 0;
  alignas(8) unsigned char bytes[128] = {};  // a sockaddr_storage
  int len = 0;
};

// Lookup resolves host and port ("dial tcp <host_port>: lookup <host>:
// <reason>" on failure); numeric_only stops at names.
Result<std::vector<Address>> Lookup(const std::string& host_port, const std::string& host, const std::string& port,
                                    bool numeric_only);
// IsNumeric reports whether host is an IPv4 or IPv6 address.
bool IsNumeric(const std::string& host);

// OpenSocket makes a non-blocking stream socket that children do not inherit.
Result<int> OpenSocket(int family, const std::string& host_port);
// kPending is BeginConnect's answer for a connect in progress.
inline constexpr int kPending = -1;
// BeginConnect starts connecting: 0 when connected at once, kPending while
// in progress, otherwise the system's error code.
int BeginConnect(int fd, const Address& a);
// ConnectResult is the outcome of a connect the loop reported writable: 0
// or the system's error code.
int ConnectResult(int fd);
// ErrorText is the reason text of a system error code ("connection refused").
std::string ErrorText(int err);
void CloseSocket(int fd);

// PendingCheckEvery is how often a pending connect is also checked without
// the loop (0: never, the loop's report is enough); PendingOutcome does that
// check: 0 while pending, 1 once connected, -1 once failed (*err the reason).
std::chrono::milliseconds PendingCheckEvery();
int PendingOutcome(int fd, int* err);

}  // namespace ostra::evloop::connectos

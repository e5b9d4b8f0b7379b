// Sockets of the development relay: listening and dialling, restricted to
// loopback addresses (the relay is a local test tool and never reaches out).
#pragma once

#include <chrono>
#include <string>

#include "internal/base/error.h"

namespace ostra::devrelay {

// SplitHostPort splits "host:port" (or "[v6]:port").
bool SplitHostPort(const std::string& hp, std::string* host, std::string* port);

// ListenLoopback listens on a loopback "host:port"; *port_out gets the port
// actually bound. Returns the listening socket.
Result<int> ListenLoopback(const std::string& host_port, int* port_out);

// DialLoopback connects to "host:port", trying only the loopback addresses the
// name resolves to; returns a non-blocking connected socket.
Result<int> DialLoopback(const std::string& host_port, std::chrono::milliseconds timeout);

// SetNonBlocking switches a descriptor to non-blocking mode.
void SetNonBlocking(int fd);

// BlockStopSignals blocks SIGINT and SIGTERM for every thread started later
// and ignores SIGPIPE; WaitForStopSignal then waits for one of the two.
void BlockStopSignals();
void WaitForStopSignal();

}  // namespace ostra::devrelay

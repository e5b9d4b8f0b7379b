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

// RaiseDescriptorLimit lifts the soft limit on open descriptors to the hard
// one (every session holds a few); returns the limit now in force.
long RaiseDescriptorLimit();

// SpareDescriptor keeps one descriptor in reserve so that a listener can still
// take a connection off its queue when the process is out of descriptors, and
// close it: the client then sees its connection end at once instead of
// waiting in the queue, and the listener stops being readable, so a loop
// polling it does not spin.
class SpareDescriptor {
 public:
  SpareDescriptor();
  ~SpareDescriptor();
  SpareDescriptor(const SpareDescriptor&) = delete;
  SpareDescriptor& operator=(const SpareDescriptor&) = delete;
  // Accept accepts a connection from listen_fd (close-on-exec). When the
  // process is out of descriptors it refuses the oldest queued connection
  // through the spare, sets *refused, and returns -1 with errno EMFILE.
  int Accept(int listen_fd, bool* refused);

 private:
  int fd_ = -1;
};

// BlockStopSignals blocks SIGINT and SIGTERM for every thread started later
// and ignores SIGPIPE; WaitForStopSignal then waits for one of the two.
void BlockStopSignals();
void WaitForStopSignal();

}  // namespace ostra::devrelay

// The connection wrapper: one diverted connection, from its translation
// (both four-tuples, no socket yet) through its acceptance (the socket is
// attached) to its end. It is the relay session's byte pipe.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/error.h"
#include "internal/logutil/logger.h"
#include "internal/oltun/conn.h"
#include "internal/websockets/pipe.h"

namespace ostra::tcpproxy {

extern const Error ErrCloseReadUnsupported;   // "CloseRead called on unsupported Conn type"
extern const Error ErrCloseWriteUnsupported;  // "CloseWrite called on unsupported Conn type"

class Conn final : public websockets::BidirectionalPipe {
 public:
  // newConn makes a wrapper for the connection as the client program opened
  // it, with a logger prefixed "<coordinator prefix>[src:port -> dst:port] ".
  // The log directory is not used.
  static std::shared_ptr<Conn> newConn(const std::string& logDir, const logutil::LoggerPtr& coordinator_logger,
                                       const oltun::Conn& clientToVirtualRemote);

  const oltun::Conn clientToVirtualRemote;
  oltun::Conn virtualClientToOL;  // set by the coordinator before the wrapper is shared
  const logutil::LoggerPtr logger;

  // attach hands over the accepted socket (taken over). Called once, by the
  // coordinator's loop, before any task uses the wrapper. A wrapper closed
  // before then closes the socket at once.
  void attach(int fd);
  // accepted reports whether a socket was attached.
  bool accepted() const { return accepted_.load(); }
  // closed reports whether Close was called.
  bool closed() const { return closed_.load(); }
  // LocalHost is the host part of the accepted socket's local address.
  Result<std::string> LocalHost() const;

  // Close closes the accepted socket; safe from any task, at any time, more than once.
  Error Close() override;
  Error CloseRead() override;
  Error CloseWrite() override;
  websockets::IOResult Read(uint8_t* buf, size_t n) override;
  websockets::IOResult Write(const uint8_t* data, size_t n) override;
  std::unique_ptr<websockets::FdLease> LeaseFds() override;

 private:
  Conn(const oltun::Conn& c, logutil::LoggerPtr l) : clientToVirtualRemote(c), logger(std::move(l)) {}
  std::shared_ptr<websockets::BidirectionalPipe> pipe() const;

  mutable std::mutex mu_;  // guards pipe_, local_host_
  std::shared_ptr<websockets::BidirectionalPipe> pipe_;
  std::string local_host_;
  std::atomic<bool> accepted_{false};
  std::atomic<bool> closed_{false};
};
using ConnPtr = std::shared_ptr<Conn>;

}  // namespace ostra::tcpproxy

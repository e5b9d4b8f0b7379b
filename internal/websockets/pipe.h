// Local endpoints of a tunnel: the BidirectionalPipe interface, PipeWrapper
// (two separate streams, such as standard input and output), and endpoints
// over file descriptors (a connected socket, or one fd per direction).
//
// A Read blocked in another task returns once the pipe (or its reading
// direction) is closed, so a tunnel can always end its local reading task.
#pragma once

#include <memory>

#include "internal/base/error.h"
#include "websocket/io.h"

namespace ostra::websockets {

using websocket::IOResult;

// FdUse says how an event loop uses a leased descriptor.
enum class FdUse {
  kWatch,   // non-blocking and watched for readiness (a pipe, a socket)
  kDirect,  // cannot be watched but never waits long (a regular file,
            // /dev/null): read or written on the loop whenever wanted
};

// FdLease holds an endpoint's descriptors open for an event loop (LeaseFds).
class FdLease {
 public:
  virtual ~FdLease() = default;
  // ReleaseRead and ReleaseWrite let go of one direction's descriptor once
  // the loop no longer watches it (after CloseRead or CloseWrite of a pipe,
  // whose descriptor closes only then); a socket's stays until both are let go.
  virtual void ReleaseRead() = 0;
  virtual void ReleaseWrite() = 0;
  int read_fd = -1;
  int write_fd = -1;
  FdUse read_use = FdUse::kWatch;
  FdUse write_use = FdUse::kWatch;
};

// BidirectionalPipe is the local endpoint of a tunnel.
class BidirectionalPipe {
 public:
  virtual ~BidirectionalPipe() = default;
  // Close closes both directions.
  virtual Error Close() = 0;
  // CloseRead closes the reading direction.
  virtual Error CloseRead() = 0;
  // CloseWrite closes the writing direction; the local peer then sees end of input.
  virtual Error CloseWrite() = 0;
  // Read reads up to n bytes; end of input is {0, websocket::ErrEOF}.
  virtual IOResult Read(uint8_t* buf, size_t n) = 0;
  // Write writes all n bytes or fails.
  virtual IOResult Write(const uint8_t* data, size_t n) = 0;
  // LeaseFds names descriptors that an event loop may use without waiting
  // long: watched (sockets and pipes, set non-blocking by the endpoint) or
  // used directly (regular files, /dev/null; see FdUse). It returns nullptr
  // when it cannot: the endpoint is then used only through Read and Write.
  // While the lease lives the descriptors stay open: a Close meanwhile shuts
  // a socket down (the loop sees its end) and closes the descriptor once the
  // lease is gone, so its number cannot pass to another file under the loop.
  virtual std::unique_ptr<FdLease> LeaseFds() { return nullptr; }
};

// PipeWrapper is a BidirectionalPipe made of a reader and a writer.
class PipeWrapper final : public BidirectionalPipe {
 public:
  PipeWrapper(std::shared_ptr<websocket::ReadCloser> reader, std::shared_ptr<websocket::WriteCloser> writer)
      : Reader(std::move(reader)), Writer(std::move(writer)) {}
  // Close closes Reader and, if that succeeded, Writer; returns the first error.
  Error Close() override;
  Error CloseRead() override { return Reader->Close(); }
  Error CloseWrite() override { return Writer->Close(); }
  IOResult Read(uint8_t* buf, size_t n) override { return Reader->Read(buf, n); }
  IOResult Write(const uint8_t* data, size_t n) override { return Writer->Write(data, n); }

  std::shared_ptr<websocket::ReadCloser> Reader;
  std::shared_ptr<websocket::WriteCloser> Writer;
};

// NewFdReader reads a file descriptor (taken over; closed by Close).
std::shared_ptr<websocket::ReadCloser> NewFdReader(int fd);
// NewFdWriter writes a file descriptor (taken over; closed by Close).
std::shared_ptr<websocket::WriteCloser> NewFdWriter(int fd);
// NewStdioPipe wraps standard input and standard output (SSH mode); when
// each is a pipe, a socket, a regular file or /dev/null, an event loop may
// use them directly (a terminal leaves both to Read and Write).
std::shared_ptr<BidirectionalPipe> NewStdioPipe();
// NewSocketPipe wraps a connected stream socket (taken over): CloseRead and
// CloseWrite are the socket's half-closes, Close releases it.
std::shared_ptr<BidirectionalPipe> NewSocketPipe(int fd);

}  // namespace ostra::websockets

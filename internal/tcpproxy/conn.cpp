// The connection wrapper over an accepted TCP socket.
#include "internal/tcpproxy/conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/base/format.h"
#include "internal/base/oserror.h"

namespace ostra::tcpproxy {

// These are returned by CloseRead and CloseWrite while no socket has been attached yet.
const Error ErrCloseReadUnsupported = NewError("CloseRead called on unsupported Conn type");
const Error ErrCloseWriteUnsupported = NewError("CloseWrite called on unsupported Conn type");

std::shared_ptr<Conn> Conn::newConn(const std::string& /*logDir*/, const logutil::LoggerPtr& coordinator_logger,
                                    const oltun::Conn& c) {
  std::string prefix = Sprintf("%s[%s:%d -> %s:%d] ", coordinator_logger->prefix(), oltun::IPv4Text(c.SrcIP), c.SrcPort,
                               oltun::IPv4Text(c.DstIP), c.DstPort);
  // The constructor is private, so the shared_ptr is built from new rather than make_shared.
  return std::shared_ptr<Conn>(new Conn(c, logutil::ForkLoggerWithPrefix(coordinator_logger, prefix)));
}

void Conn::attach(int fd) {
  std::string host;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // Only an IPv4 local address is recorded. Otherwise local_host_ stays empty and LocalHost
  // reports an error even after the accept.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    host = text;
  }
  {
    // The pipe and the host are published together under mu_, so LocalHost sees both or neither.
    std::lock_guard<std::mutex> lock(mu_);
    pipe_ = websockets::NewSocketPipe(fd);
    local_host_ = host;
  }
  // accepted_ is set and closed_ checked only after pipe_ is published. A Close that ran earlier
  // saw no pipe, so the socket is closed here. A Close that runs later finds the pipe itself.
  accepted_.store(true);
  if (closed_.load()) (void)pipe()->Close();
}

std::shared_ptr<websockets::BidirectionalPipe> Conn::pipe() const {
  std::lock_guard<std::mutex> lock(mu_);
  // A copy of the shared_ptr is returned, so callers use the pipe outside the lock and keep it
  // alive while they do.
  return pipe_;
}

Result<std::string> Conn::LocalHost() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!pipe_) return NewError("connection not accepted yet");
  if (local_host_.empty()) return NewError("missing port in address");
  return local_host_;
}

std::unique_ptr<websockets::FdLease> Conn::LeaseFds() {
  auto p = pipe();
  return p ? p->LeaseFds() : nullptr;
}

Error Conn::Close() {
  // closed_ is set before the pipe is read, which pairs with the order in attach.
  closed_.store(true);
  auto p = pipe();
  return p ? p->Close() : Error();
}

Error Conn::CloseRead() {
  auto p = pipe();
  return p ? p->CloseRead() : ErrCloseReadUnsupported;
}

Error Conn::CloseWrite() {
  auto p = pipe();
  return p ? p->CloseWrite() : ErrCloseWriteUnsupported;
}

websockets::IOResult Conn::Read(uint8_t* buf, size_t n) {
  auto p = pipe();
  // Before attach, reads and writes fail with zero bytes and an error instead of blocking.
  if (!p) return {0, NewError("read on a connection not accepted yet")};
  return p->Read(buf, n);
}

websockets::IOResult Conn::Write(const uint8_t* data, size_t n) {
  auto p = pipe();
  if (!p) return {0, NewError("write on a connection not accepted yet")};
  return p->Write(data, n);
}

}  // namespace ostra::tcpproxy

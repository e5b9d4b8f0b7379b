// The TUN-service stand-in over real RPC and real sockets.
#include "tests/support/tun_standin.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "internal/base/format.h"
#include "internal/base/oserror.h"

namespace ostra::testing {

namespace {

// connectFrom connects src_ip:src_port -> dst_ip:dst_port; -1 and errno on failure.
int connectFrom(const oltun::Conn& t, int* err) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in src{}, dst{};
  src.sin_family = dst.sin_family = AF_INET;
  std::memcpy(&src.sin_addr, t.SrcIP.data(), 4);
  std::memcpy(&dst.sin_addr, t.DstIP.data(), 4);
  src.sin_port = htons(t.SrcPort);
  dst.sin_port = htons(t.DstPort);
  // A failed bind or connect returns -1, with errno kept in *err so that Divert can tell
  // EADDRINUSE from other failures.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) < 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) < 0) {
    *err = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}
}  // namespace

Result<std::unique_ptr<TUNStandIn>> TUNStandIn::Start() {
  // new is needed because the constructor is private.
  std::unique_ptr<TUNStandIn> s(new TUNStandIn());
  auto& system = rpcutil::DefaultRPCSystem();
  auto ln = system.Listen(system.TUNEndpoint(), rpcutil::HandlerMap{});
  if (!ln.ok()) return Errorf("TUN stand-in: listen: %v", ln.error());
  s->listener_ = *ln;
  // The thread holds a raw pointer; the destructor's Stop joins it before the object is freed.
  s->accepter_ = std::thread([p = s.get()] { p->acceptLoop(); });
  return s;
}

TUNStandIn::~TUNStandIn() { Stop(); }

void TUNStandIn::acceptLoop() {
  for (;;) {
    auto conn = listener_->Accept();
    // Accept fails once Stop has closed the listener, and that ends the thread.
    if (!conn.ok()) return;
    std::lock_guard<std::mutex> lock(mu_);
    // A newer connection replaces the older one, so Call always goes to the newest proxy.
    conn_ = *conn;
    ++count_;
    changed_.notify_all();
  }
}

Error TUNStandIn::WaitForProxy(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  // Returns at once if a proxy is already connected.
  if (!changed_.wait_for(lock, limit, [this] { return conn_ != nullptr; })) {
    return NewError("TUN stand-in: no TCP proxy connected in time");
  }
  return {};
}

int TUNStandIn::Connections() {
  std::lock_guard<std::mutex> lock(mu_);
  return count_;
}

rpcutil::RPCConnectionPtr TUNStandIn::current() {
  std::lock_guard<std::mutex> lock(mu_);
  return conn_;
}

Result<rpcutil::Message> TUNStandIn::Call(const std::string& method, const rpcutil::Message& params) {
  // The pointer is copied under the lock and the RPC runs outside it, so a slow call does not
  // block acceptLoop.
  auto conn = current();
  if (!conn) return NewError("TUN stand-in: no TCP proxy connected");
  return conn->Call(method, params);
}

Result<TUNStandIn::Diverted> TUNStandIn::Divert(const std::string& local_ip, const std::string& dst_ip,
                                                  uint16_t dst_port) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    uint16_t src_port;
    {
      std::lock_guard<std::mutex> lock(mu_);
      src_port = next_port_++;
      // next_port_ is 16 bits: after 65535 it wraps to 0, and this puts it back to 40000.
      if (next_port_ < 40000) next_port_ = 40000;
    }
    Diverted d;
    d.opened = oltun::MakeConn(oltun::ParseIP(local_ip), src_port, oltun::ParseIP(dst_ip), dst_port);
    auto reply = Call("TCPProxy.GetTranslation", oltun::ConnToMessage(d.opened));
    if (!reply.ok()) return Errorf("TUN stand-in: GetTranslation %v: %v", d.opened.String(), reply.error());
    auto translated = oltun::MessageToConn(*reply);
    if (!translated.ok()) return Errorf("TUN stand-in: bad translation reply: %v", translated.error());
    d.translated = *translated;
    int err = 0;
    d.fd = connectFrom(d.translated, &err);
    if (d.fd >= 0) return d;
    // The virtual client port is taken by something else on this machine:
    // give it back and ask again, as the service would after a reset.
    (void)Release(d.translated);
    // Only a taken port is worth another translation; any other connect failure ends Divert at
    // once.
    if (err != EADDRINUSE) {
      return Errorf("TUN stand-in: connect %v: %s", d.translated.String(), ErrnoText(err));
    }
  }
  return NewError("TUN stand-in: no usable virtual client port after 5 translations");
}

Error TUNStandIn::Release(const oltun::Conn& translated) {
  auto r = Call("TCPProxy.ReleaseClientAddress", oltun::ConnToMessage(translated));
  return r.ok() ? Error() : r.error();
}

Error TUNStandIn::Abort(const oltun::Conn& translated) {
  auto r = Call("TCPProxy.AbortAuthentication", oltun::ConnToMessage(translated));
  return r.ok() ? Error() : r.error();
}

void TUNStandIn::DropProxy() {
  rpcutil::RPCConnectionPtr conn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The connection is taken under the lock and closed outside it.
    conn = std::move(conn_);
  }
  if (conn) conn->Close();
}

void TUNStandIn::Stop() {
  // Closing the listener first makes Accept fail, so the join cannot hang; the proxy is dropped
  // only after the accepter has stopped, so no new connection can replace it.
  if (listener_) listener_->Close();
  if (accepter_.joinable()) accepter_.join();
  DropProxy();
}

}  // namespace ostra::testing

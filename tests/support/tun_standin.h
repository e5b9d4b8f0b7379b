// A stand-in for the TUN service on the tunnel endpoint, for tests and
// benchmarks of the TCP proxy without the adapter: it takes the proxy's RPC
// connection, asks it for translations like the service does, and then plays
// the diverted client program by connecting from the virtual client address
// and port to the proxy's listener (all loopback addresses here). Every
// failed step is returned as an error, never swallowed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/oltun/conn.h"
#include "internal/rpcutil/rpc.h"

namespace ostra::testing {

class TUNStandIn {
 public:
  // Start listens on the TUN endpoint of the runtime directory in effect.
  static Result<std::unique_ptr<TUNStandIn>> Start();
  ~TUNStandIn();

  // WaitForProxy waits until a TCP proxy has connected (the newest one counts).
  Error WaitForProxy(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Connections counts the proxy connections accepted so far.
  int Connections();

  struct Diverted {
    int fd = -1;             // the client program's end (caller closes it)
    oltun::Conn opened;      // as the client program opened it
    oltun::Conn translated;  // as the proxy translated it
  };
  // Divert asks the proxy to translate local_ip:<a fresh port> -> dst and
  // connects from the translated source to the proxy's listener.
  Result<Diverted> Divert(const std::string& local_ip, const std::string& dst_ip, uint16_t dst_port);
  // Call calls a method on the current proxy connection.
  Result<rpcutil::Message> Call(const std::string& method, const rpcutil::Message& params);
  Error Release(const oltun::Conn& translated);
  Error Abort(const oltun::Conn& translated);
  // DropProxy closes the proxy's connection, as a TUN service that goes away.
  void DropProxy();
  // Stop stops listening and drops the proxy.
  void Stop();

 private:
  TUNStandIn() = default;
  void acceptLoop();
  rpcutil::RPCConnectionPtr current();

  rpcutil::RPCListenerPtr listener_;
  std::thread accepter_;
  std::mutex mu_;  // guards conn_, count_, next_port_
  std::condition_variable changed_;
  rpcutil::RPCConnectionPtr conn_;
  int count_ = 0;
  uint16_t next_port_ = 40000;
};

}  // namespace ostra::testing

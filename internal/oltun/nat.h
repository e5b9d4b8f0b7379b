// TUNNAT, the TUN service: the address plan inside the network, the adapter
// "oltun" and its configuration, the packet pipeline with the dispatcher, and
// the two RPC endpoints (the tunnel endpoint for the users' TCP proxies, the
// ad hoc endpoint for command-line invocations). Start runs until Stop or a
// failure; Stop (from any thread) ends it in order: the endpoints close, the
// pipeline's threads end, the proxies' connections close and the adapter is
// removed.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/chan.h"
#include "internal/logutil/logger.h"
#include "internal/oltun/adapter_linux.h"
#include "internal/oltun/pipeline.h"
#include "internal/rpcutil/rpc.h"

namespace ostra::oltun {

// AddressPlan is what New computes from the network.
struct AddressPlan {
  IPv4 network{};
  int prefix = 0;
  IPv4 localIP{};          // offset 258: the adapter's address, where TCP proxies listen
  IPv4 virtualClientIP{};  // offset 259: the source of every translated connection
};

// PlanAddresses parses the CIDR text and places the two special addresses.
Result<AddressPlan> PlanAddresses(const std::string& cidr);

// NATSettings are the service's collaborators; the defaults are production's.
struct NATSettings {
  std::string interfaceName = "oltun";
  rpcutil::RPCSystem* rpc = nullptr;         // DefaultRPCSystem() when null
  std::shared_ptr<OwnerLookup> lookup;       // SockDiagLookup when null
  Duration commandPause = std::chrono::seconds(5);  // between attempts of a failed `ip` command
  bool offloads = true;  // ask the adapter for checksum and TCP segmentation offload
  // Lines each endpoint's accept loop logs per 10 seconds about the
  // connections it accepts; the rest are counted.
  int connectionLinesPer10s = 20;
  // ready is called once the endpoints are open and the interface is up, just
  // before the adapter is read (the service manager is told then).
  std::function<void()> ready;
};

class TUNNAT {
 public:
  static Result<std::unique_ptr<TUNNAT>> New(const std::string& cidr, uint16_t mtu, logutil::LoggerPtr logger,
                                             NATSettings settings = {});
  ~TUNNAT();
  // Start brings the service up and reads the adapter until Stop (no error)
  // or a failure.
  Error Start();
  // Stop ends Start; safe from any thread, any number of times.
  void Stop();
  const AddressPlan& Plan() const { return plan_; }

 private:
  TUNNAT(AddressPlan plan, uint16_t mtu, logutil::LoggerPtr logger, NATSettings settings);
  void acceptProxies(rpcutil::RPCListenerPtr listener);
  void acceptAdhoc(rpcutil::RPCListenerPtr listener);
  bool backOff(Duration* delay);
  void shutdown();

  AddressPlan plan_;
  uint16_t mtu_;
  logutil::LoggerPtr logger_;
  NATSettings settings_;
  std::shared_ptr<ProxyTable> proxies_ = std::make_shared<ProxyTable>();
  std::shared_ptr<Pipeline> pipeline_;
  std::unique_ptr<TunDevice> device_;
  std::mutex mu_;  // guards tunListener_, adhocListener_ (Stop may come from any thread)
  rpcutil::RPCListenerPtr tunListener_, adhocListener_;
  std::thread tunAccept_, adhocAccept_;
  ChanPtr<Unit> stopped_ = MakeChan<Unit>(0);
  std::atomic<bool> stopping_{false};
};

}  // namespace ostra::oltun

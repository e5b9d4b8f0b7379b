// The TUN service's start-up, endpoints and orderly stop (see nat.h).
#include "internal/oltun/nat.h"

#include "internal/base/format.h"
#include "internal/logutil/linebudget.h"
#include "internal/oltun/relays.h"
#include "internal/oltun/sockdiag_linux.h"

namespace ostra::oltun {

Result<AddressPlan> PlanAddresses(const std::string& cidr) {
  size_t slash = cidr.find('/');
  std::string ip = ParseIP(cidr.substr(0, slash));
  auto bits = slash == std::string::npos ? Result<int64_t>(NewError("")) : ParseDecimal(cidr.substr(slash + 1));
  // A 16-byte address counts as IPv6 unless its first twelve bytes match the given prefix. So an
  // IPv4 address held in 16-byte form is still read as IPv4.
  const bool v6 = ip.size() == 16 && ip.compare(0, 12, std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff", 12)) != 0;
  const int64_t maxBits = v6 ? 128 : 32;
  // A missing slash fails through `bits` before the suffix test runs. The digit test rejects
  // suffixes that contain signs or other characters, even when ParseDecimal would accept them.
  if (ip.empty() || !bits.ok() || *bits < 0 || *bits > maxBits || cidr.substr(slash + 1).find_first_not_of("0123456789") != std::string::npos) {
    return Errorf("invalid CIDR value given: %v", Errorf("invalid CIDR address: %s", cidr));
  }
  if (v6) return NewError("IP is not IPv4 address");
  AddressPlan plan;
  plan.prefix = static_cast<int>(*bits);
  uint32_t addr = 0;
  // The last four bytes are the IPv4 address in both the 4-byte and the 16-byte form.
  for (int i = 0; i < 4; ++i) addr = addr << 8 | static_cast<uint8_t>(ip[ip.size() - 4 + i]);
  // A /0 is special-cased because shifting a 32-bit value by 32 is undefined.
  const uint32_t mask = plan.prefix == 0 ? 0 : ~uint32_t{0} << (32 - plan.prefix);
  const uint32_t base = addr & mask;
  const uint32_t count = plan.prefix == 0 ? 0 : uint32_t{1} << (32 - plan.prefix);  // 2^32 does not fit: 0
  // Example: /24 gives 256 - 2 = 254, below 259, so it is refused. /23 gives 512 - 2 = 510 and
  // passes.
  if (static_cast<uint32_t>(count - 2) < 259) return NewError("usable IPs are less than 259");
  // A /31, /32 (or /0, whose size does not fit) passes the check above by wrapping.
  if (259 >= count) return NewError("ip could not be assigned since it exceeded network range");
  // Writes v most significant byte first, which is network order.
  auto put = [](uint32_t v, IPv4* out) {
    for (int i = 0; i < 4; ++i) (*out)[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  put(base, &plan.network);
  put(base | 258, &plan.localIP);
  put(base | 259, &plan.virtualClientIP);
  return plan;
}

// The address plan is checked before anything is built, so an invalid CIDR returns its error and
// no object.
Result<std::unique_ptr<TUNNAT>> TUNNAT::New(const std::string& cidr, uint16_t mtu, logutil::LoggerPtr logger,
                                            NATSettings settings) {
  auto plan = PlanAddresses(cidr);
  if (!plan.ok()) return plan.error();
  return std::unique_ptr<TUNNAT>(new TUNNAT(*plan, mtu, std::move(logger), std::move(settings)));
}

// The pipeline receives a raw pointer to the lookup, whose owning shared_ptr stays in settings_.
// It also shares proxies_ with the adhoc handlers set up in Start.
TUNNAT::TUNNAT(AddressPlan plan, uint16_t mtu, logutil::LoggerPtr logger, NATSettings settings)
    : plan_(plan), mtu_(mtu), logger_(std::move(logger)), settings_(std::move(settings)) {
  if (!settings_.rpc) settings_.rpc = &rpcutil::DefaultRPCSystem();
  if (!settings_.lookup) settings_.lookup = std::make_shared<SockDiagLookup>();
  PipelineOptions o;
  o.config.localIP = plan_.localIP;
  o.config.virtualClientIP = plan_.virtualClientIP;
  o.lookup = settings_.lookup.get();
  o.proxies = proxies_;
  o.logger = logger_;
  pipeline_ = std::make_shared<Pipeline>(o);
}

TUNNAT::~TUNNAT() {
  Stop();
  shutdown();
}

// The exchange makes only the first call act. Closing stopped_ wakes backOff. Closing the
// listeners under mu_ makes a blocked Accept return, and Start checks stopping_ under the same
// mutex after storing each listener, so a Stop racing Start still closes it.
void TUNNAT::Stop() {
  if (stopping_.exchange(true)) return;
  stopped_->Close();
  pipeline_->Stop();
  std::lock_guard<std::mutex> lock(mu_);
  if (tunListener_) tunListener_->Close();
  if (adhocListener_) adhocListener_->Close();
}

// backOff waits before the next accept after a failure; false when stopping.
bool TUNNAT::backOff(Duration* delay) {
  std::optional<TimePoint> t;
  std::optional<Unit> u;
  auto s = Select({OnRecv(RealClock().After(*delay), &t), OnRecv(stopped_, &u)});
  *delay = std::min<Duration>(*delay * 2, std::chrono::seconds(2));
  return s.index == 0;
}

// stopping_ is read after Accept returns, because Stop ends the loop by closing the listener. Each
// accepted proxy is posted to the pipeline, and a task waits for its close to post the matching
// ProxyClosedMsg.
void TUNNAT::acceptProxies(rpcutil::RPCListenerPtr listener) {
  auto log = logutil::ForkLoggerWithPrefix(logger_, "[rpc_listener] ");
  // Any local user may connect: the per-connection lines share a budget.
  auto budget = std::make_shared<logutil::LineBudget>(settings_.connectionLinesPer10s);
  Duration delay = std::chrono::milliseconds(50);
  for (;;) {
    if (budget->Allow(log)) log->Printf("Waiting for RPC connection");
    auto conn = listener->Accept();
    if (stopping_) return;
    if (!conn.ok()) {
      if (budget->Allow(log)) log->Printf("listener.Accept() failed: %v", conn.error());
      if (!backOff(&delay)) return;
      continue;
    }
    // A successful Accept resets the back-off, so a later failure starts again at 50 ms.
    delay = std::chrono::milliseconds(50);
    if (budget->Allow(log)) log->Printf("Received new RPC connection: %+v", ProxyConnRecord(*conn));
    pipeline_->Post(ProxyConnectedMsg{*conn});
    // The task holds its own pipeline shared_ptr and the shared budget.
    Error err = Go([c = *conn, pipeline = pipeline_, budget,
                    log = logutil::ForkLoggerWithPrefix(log, Sprintf("[%s] ", (*conn)->ConnID()))] {
      if (budget->Allow(log)) log->Printf("Waiting for RPC connection closure");
      c->Wait();
      if (budget->Allow(log)) log->Printf("RPC connection closed");
      pipeline->Post(ProxyClosedMsg{c});
    });
    if (err) {
      // Nothing would notice its end: refuse the proxy instead.
      log->Printf("closing %s: %v", (*conn)->ConnID(), err);
      (*conn)->Close();
      pipeline_->Post(ProxyClosedMsg{*conn});
    }
  }
}

// Adhoc connections are only accepted and logged here. The budget stays local, since only this
// thread uses it.
void TUNNAT::acceptAdhoc(rpcutil::RPCListenerPtr listener) {
  auto log = logutil::ForkLoggerWithPrefix(logger_, "[adhoc_listener] ");
  logutil::LineBudget budget(settings_.connectionLinesPer10s);
  Duration delay = std::chrono::milliseconds(50);
  for (;;) {
    auto conn = listener->Accept();
    if (stopping_) return;
    if (!conn.ok()) {
      if (budget.Allow(log)) log->Printf("adhoc listener.Accept() failed: %v", conn.error());
      if (!backOff(&delay)) return;
      continue;
    }
    delay = std::chrono::milliseconds(50);
    if (budget.Allow(log)) log->Printf("Got an adhoc RPC connection");
  }
}

// Runs the whole service in order: the proxy listener and its thread, the device and its setup,
// the pipeline, the adhoc listener and its thread, then the ready callback. It then blocks in
// RunReader. An error at any step returns at once and leaves the cleanup to the destructor's
// shutdown.
Error TUNNAT::Start() {
  // The handlers live in the proxies' connections, which the dispatcher
  // holds: a weak reference keeps that from becoming a cycle.
  auto post = [weak = std::weak_ptr<Pipeline>(pipeline_)](bool activated, std::string session) {
    auto pipeline = weak.lock();
    if (!pipeline) return;
    if (activated) {
      pipeline->Post(ProxyActivatedMsg{std::move(session)});
    } else {
      pipeline->Post(ProxyDeactivatedMsg{std::move(session)});
    }
  };
  auto tun = settings_.rpc->Listen(settings_.rpc->TUNEndpoint(), TunnelHandlers(post));
  if (!tun.ok()) return tun.error();
  {
    std::lock_guard<std::mutex> lock(mu_);
    tunListener_ = *tun;
    if (stopping_) tunListener_->Close();
  }
  logger_ = logutil::ForkLoggerWithPrefix(logger_, "[tun_main] ");
  logger_->Printf("Started TCPProxy RPC listener");
  // The thread captures `this`. shutdown joins it, so the object outlives it.
  tunAccept_ = std::thread([this, l = *tun] { acceptProxies(l); });

  auto dev = TunDevice::Create(settings_.interfaceName, settings_.offloads);
  if (!dev.ok()) return Errorf("creating TUN interface failed: %v", dev.error());
  device_ = std::move(*dev);
  logger_->Printf("Interface Name: %s", device_->Name());
  logger_->Printf("Interface offloads: %s", device_->Offloading() ? "checksum, TCP segmentation" : "none");
  if (Error err = SetupInterface(device_->Name(), IPv4Text(plan_.localIP), plan_.prefix, mtu_, settings_.commandPause)) {
    return Errorf("platform specific TUN setup failed: %v", err);
  }
  pipeline_->Start(device_.get());
  if (stopping_) device_->Interrupt();  // a Stop that came before the device existed

  auto adhoc = settings_.rpc->Listen(settings_.rpc->AdhocEndpoint(), AdhocHandlers(proxies_));
  if (!adhoc.ok()) return Errorf("adhoc RPC listener failed with %w", adhoc.error());
  {
    std::lock_guard<std::mutex> lock(mu_);
    adhocListener_ = *adhoc;
    if (stopping_) adhocListener_->Close();
  }
  logger_->Printf("Started adhoc RPC listener");
  adhocAccept_ = std::thread([this, l = *adhoc] { acceptAdhoc(l); });
  // ready is called only after both listeners and the configured device are up.
  if (settings_.ready) settings_.ready();

  // RunReader blocks until the reader ends, either on an error or after Stop.
  Error err = pipeline_->RunReader();
  if (err) return Errorf("network address translation failed: %v", err);
  logger_->Printf("Stopping: closing the endpoints and removing the interface %s", device_->Name());
  return {};
}

// The accept threads are joined first. They return once Stop has closed their listeners. Only then
// are the pipeline and the proxies shut down and the interface removed.
void TUNNAT::shutdown() {
  if (tunAccept_.joinable()) tunAccept_.join();
  if (adhocAccept_.joinable()) adhocAccept_.join();
  pipeline_->Shutdown();
  proxies_->CloseAll();
  if (device_) {
    std::string name = device_->Name();
    device_->Close();  // a TUN interface goes with its last descriptor
    if (Error err = RemoveInterface(name)) logger_->Printf("removing interface %s: %v", name, err);
  }
}

}  // namespace ostra::oltun

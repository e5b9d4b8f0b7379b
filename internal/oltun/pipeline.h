// The NAT's packet pipeline: a reader that takes a free pool buffer and reads
// one packet into it, eight workers that decode packets and write rewritten
// ones, the dispatcher loop (the one thread that runs the Dispatcher, its
// timers and the tasks that call the TCP proxies) and an error handler that
// logs refused packets at a bounded rate.
//
// Queues: one per worker (a flow always goes to the same worker, chosen by a
// hash of its tuple, so the NAT never reorders a stream's segments), the
// dispatcher's queue (capacity 8), the answers to translation calls (their
// own queue, read before the dispatcher's, so an answer never waits behind new
// SYNs), the error queue (capacity 8) and the pool of eight buffers. A worker queue holds every packet that can exist at once
// (the pool's buffers and the SYNs held during set-up), so the dispatcher
// never waits on a worker that waits on the dispatcher.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/task.h"
#include "internal/oltun/dispatcher.h"

namespace ostra::oltun {

inline constexpr int kWorkers = 8;
inline constexpr size_t kQueueCapacity = 8;

// ErrTransientRead marks a read failure worth retrying (EINTR, EAGAIN).
extern const Error ErrTransientRead;

// PacketDevice is the adapter as the pipeline sees it.
class PacketDevice {
 public:
  virtual ~PacketDevice() = default;
  // Read waits for one packet and copies it into `into` and what the device
  // says of it into `off`; it returns the packet's length, or 0 once
  // Interrupt was called.
  virtual Result<size_t> Read(std::span<uint8_t> into, Offload* off) = 0;
  // Write sends one packet with what Read said of it (its checksum state and
  // segmentation), rewritten addresses and all.
  virtual Error Write(std::span<const uint8_t> packet, const Offload& off) = 0;
  // Interrupt makes a waiting and every later Read return 0.
  virtual void Interrupt() = 0;
};

// The messages of the dispatcher's queue besides packets.
struct SetupResultMsg {
  uint64_t gen;
  Conn client;
  rpcutil::RPCConnectionPtr proxy;
  Result<Conn> xlation;
};
struct ProxyConnectedMsg {
  rpcutil::RPCConnectionPtr conn;
};
struct ProxyClosedMsg {
  rpcutil::RPCConnectionPtr conn;
};
struct ProxyActivatedMsg {
  std::string session;
};
struct ProxyDeactivatedMsg {
  std::string session;
};
// StatusMsg asks for the table sizes (answered on `reply`).
struct TableSizes {
  size_t connections = 0;
  size_t reverse = 0;
  size_t proxies = 0;
};
struct StatusMsg {
  ChanPtr<TableSizes> reply;
};
using DispatcherMessage = std::variant<PacketPtr, SetupResultMsg, ProxyConnectedMsg, ProxyClosedMsg, ProxyActivatedMsg,
                                       ProxyDeactivatedMsg, StatusMsg>;

struct PipelineOptions {
  DispatcherConfig config;
  Clock* clock = nullptr;  // RealClock() when null
  OwnerLookup* lookup = nullptr;
  std::shared_ptr<ProxyTable> proxies;
  logutil::LoggerPtr logger;
  // Translation calls to one TCP proxy that may be outstanding at once,
  // counted until each call returns (the dispatcher gives up on a call after
  // its deadline, its task waits on): while a proxy that does not answer holds
  // them all, its further set-ups fail at once instead of taking more threads.
  // Notices (releases and aborts) are never dropped: each proxy's wait in its
  // own queue and one task per proxy sends them in order.
  int maxCallsPerProxy = 16;
  // Packet error lines logged per 10 seconds; the rest are counted.
  int errorLinesPer10s = 20;
};

class Pipeline {
 public:
  explicit Pipeline(PipelineOptions options);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Start starts the workers, the dispatcher loop and the error handler on
  // the device (which must outlive Shutdown). Post works before Start; its
  // messages wait in the queue.
  void Start(PacketDevice* device);
  // RunReader reads the device in the calling thread until Stop (no error)
  // or a read fails ("tun device couldn't read packet received: ...").
  Error RunReader();
  // Stop ends the reader; Shutdown (also run by the destructor) then ends
  // and joins every thread.
  void Stop();
  void Shutdown();
  // Post hands a message to the dispatcher loop; false once it has ended.
  bool Post(DispatcherMessage m);
  // NoticesQueued counts the notices not yet answered by their proxies.
  size_t NoticesQueued() const;
  // Sizes asks the dispatcher loop for its table sizes.
  TableSizes Sizes();
  // PacketErrors counts the refused packets the error handler has taken,
  // logged or not.
  size_t PacketErrors() const { return packetErrors_.load(); }

 private:
  struct WorkItem {
    PacketPtr packet;
    bool rewrite = false;
    Conn xlation;
  };
  struct ErrorItem {
    PacketPtr packet;
    Error err;
  };
  void worker(int index);
  void dispatcherLoop();
  void handle(DispatcherMessage& msg, Effects* e);
  void execute(Effects& e);
  void errorHandler();
  size_t workerFor(const Conn& c) const;

  PipelineOptions opts_;
  Clock& clock_;
  std::atomic<PacketDevice*> device_{nullptr};
  logutil::LoggerPtr log_;
  BufferPoolPtr pool_;
  std::vector<ChanPtr<WorkItem>> work_;
  ChanPtr<DispatcherMessage> disp_;
  ChanPtr<SetupResultMsg> results_;
  ChanPtr<ErrorItem> errs_;
  ChanPtr<Unit> stop_;
  std::unique_ptr<Dispatcher> dispatcher_;  // used by the dispatcher loop only
  std::shared_ptr<class CallLimiter> limiter_;
  std::shared_ptr<class NoticeSender> notices_;
  TaskGroup threads_;
  std::atomic<bool> started_{false}, shut_{false};
  std::atomic<size_t> packetErrors_{0};
};

}  // namespace ostra::oltun

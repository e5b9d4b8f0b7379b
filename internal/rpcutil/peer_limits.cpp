// The per-uid counters behind AcquireConnection and UidSlot, and the
// rate-limited log of refusals (a flood must not flood the log too).
#include "internal/rpcutil/peer_limits.h"

#include "internal/logutil/linebudget.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "internal/base/format.h"
#include "internal/logutil/logger.h"

namespace ostra::rpcutil {

namespace {

// At most one log line per kind of refusal in this interval; the line
// counts what was refused since the last one.
constexpr auto kRefusalLogInterval = std::chrono::seconds(10);

std::atomic<int> g_max_conns{kMaxConnectionsPerUid};
std::atomic<int> g_max_reqs{kMaxRequestsPerUid};

struct UidCounts {
  int conns = 0;
  int requests = 0;
};

// refusalLog writes a refusal, or counts it when one was written lately.
class refusalLog {
 public:
  void Note(const std::string& text) {
    auto now = std::chrono::steady_clock::now();
    int skipped = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (written_ && now - last_ < kRefusalLogInterval) {
        ++skipped_;
        return;
      }
      written_ = true;
      last_ = now;
      skipped = skipped_;
      skipped_ = 0;
    }
    if (skipped > 0) {
      logutil::StdLogger()->Printf("%s (and %d more refused since the last report)", text, skipped);
    } else {
      logutil::StdLogger()->Printf("%s", text);
    }
  }

 private:
  std::mutex mu_;  // guards the fields below
  bool written_ = false;
  std::chrono::steady_clock::time_point last_;
  int skipped_ = 0;
};

class registry {
 public:
  std::mutex mu;  // guards counts
  std::unordered_map<unsigned, UidCounts> counts;
  refusalLog conn_log, req_log;
};

registry& reg() {
  static registry* r = new registry();  // lives as long as the process
  return *r;
}

class uidSlot final : public UidSlot {
 public:
  explicit uidSlot(unsigned uid) : uid_(uid) {}
  ~uidSlot() override {
    registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.counts.find(uid_);
    if (it == r.counts.end()) return;
    if (--it->second.conns <= 0 && it->second.requests <= 0) r.counts.erase(it);
  }
  unsigned Uid() const override { return uid_; }

  Error AcquireRequest() override {
    registry& r = reg();
    int limit = g_max_reqs.load();
    {
      std::lock_guard<std::mutex> lock(r.mu);
      UidCounts& c = r.counts[uid_];
      if (c.requests < limit) {
        ++c.requests;
        return Error();
      }
    }
    Error err = Errorf("too many requests in flight for uid:%d (limit %d)", uid_, limit);
    r.req_log.Note(Sprintf("refused a request: %v", err));
    return err;
  }

  void ReleaseRequest() override {
    registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.counts.find(uid_);
    if (it != r.counts.end()) --it->second.requests;
  }

 private:
  const unsigned uid_;
};

}  // namespace

Result<UidSlotPtr> AcquireConnection(unsigned uid) {
  registry& r = reg();
  int limit = g_max_conns.load();
  {
    std::lock_guard<std::mutex> lock(r.mu);
    UidCounts& c = r.counts[uid];
    if (c.conns < limit) {
      ++c.conns;
      return UidSlotPtr(std::make_shared<uidSlot>(uid));
    }
  }
  Error err = Errorf("too many connections of uid:%d (limit %d)", uid, limit);
  r.conn_log.Note(Sprintf("accept(): refused a client: %v", err));
  return err;
}

void SetUidLimitsForTest(int connections, int requests) {
  g_max_conns.store(connections > 0 ? connections : kMaxConnectionsPerUid);
  g_max_reqs.store(requests > 0 ? requests : kMaxRequestsPerUid);
}

namespace {
logutil::LineBudget& connectionLines() {
  // Never destroyed: accepted connections log through it until the process exits.
  static logutil::LineBudget* budget = new logutil::LineBudget(20);
  return *budget;
}
}  // namespace

bool ConnectionLinesAllowed(const logutil::LoggerPtr& log) { return connectionLines().Allow(log); }

void ResetConnectionLinesForTest() { connectionLines().Reset(); }

}  // namespace ostra::rpcutil

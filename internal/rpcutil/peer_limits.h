// Per-user limits of the listening side: how many connections each local uid
// may hold (counting those whose peer is still being checked) and how many
// of its requests may be in flight across all of them. One user's flood is
// refused with an error and a rate-limited log line, so that every other
// user's connections go on working.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/logutil/logger.h"

namespace ostra::rpcutil {

// Connections one uid may hold open on this process's listeners. A user's
// TCP proxy holds one connection to the service and each command-line call
// one more for a moment; 64 leaves room for many of both at once.
inline constexpr int kMaxConnectionsPerUid = 64;
// Requests of one uid being handled or queued at once, over all its
// connections. A proxy's own calls to the service are few at a time (its
// notices and set-ups each wait for their reply); 256 is far above that.
inline constexpr int kMaxRequestsPerUid = 256;

// UidSlot is one admitted connection of a uid; its request counter is
// shared with every other connection of that uid. Destroying it frees the
// connection's place.
class UidSlot {
 public:
  virtual ~UidSlot() = default;
  virtual unsigned Uid() const = 0;
  // AcquireRequest takes a place for one request; an error (logged at most
  // once in a while) when the uid has too many in flight.
  virtual Error AcquireRequest() = 0;
  // ReleaseRequest frees a place taken by AcquireRequest.
  virtual void ReleaseRequest() = 0;
};
using UidSlotPtr = std::shared_ptr<UidSlot>;

// AcquireConnection admits one more connection of `uid`, or returns an
// error (logged at most once in a while) when the uid holds too many.
Result<UidSlotPtr> AcquireConnection(unsigned uid);

// ConnectionLinesAllowed says whether one more log line about an accepted
// connection (its session, its end) may be written now: any local user can
// connect and disconnect in a loop, so these lines are bounded per process
// (20 in 10 s, then a count of those left out) instead of growing root's log
// without end.
bool ConnectionLinesAllowed(const logutil::LoggerPtr& log);
// ResetConnectionLinesForTest starts a fresh budget.
void ResetConnectionLinesForTest();

// SetUidLimitsForTest changes both limits (0 restores the defaults).
void SetUidLimitsForTest(int connections, int requests);

}  // namespace ostra::rpcutil

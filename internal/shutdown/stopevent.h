// The machine-wide TCP-proxy stop event: every user's TCP proxy waits on it,
// only the privileged side can signal it, and one signal stops every proxy
// that is waiting at that moment.
//
// On Linux the event is the root-owned file "tcp-shutdown.event" (mode 0644)
// in the runtime directory. Its content is a decimal generation counter; a
// signal increments it in place. A waiter remembers the generation it found
// when it started and fires only when the counter changes afterwards, so an
// old signal is never a lasting "stop" flag. Each waiter holds a shared
// flock() on the file while it waits, which is how the signalling side tells
// whether any proxy is waiting at all.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/logutil/logger.h"

namespace ostra::shutdown {

// EventFileName is the event's file name inside the runtime directory.
inline constexpr const char* kEventFileName = "tcp-shutdown.event";

// StopEventOptions locate the event and name the one account that may own
// and signal it. The defaults (the runtime directory, root) are the only
// production values; tests point them at a temporary directory and their
// own account.
struct StopEventOptions {
  std::string path;  // empty: <runtime directory>/tcp-shutdown.event
  uid_t owner = 0;   // the account that owns the file and alone may signal
  // The executable whose processes count as waiting proxies when signalling;
  // empty: the signalling process's own executable.
  std::string proxy_executable;
};

// EventPath returns the event file of the options.
std::string EventPath(const StopEventOptions& options);

// StopWaiter waits on the event in its own thread. When the generation
// changes after Start, it logs "Received shutdown event" and calls on_event
// with the empty error; if waiting fails it gives up its claim on the file,
// logs "cannot wait on event object: <error>" and calls on_event with that
// error. on_event runs at most
// once, on the waiter's thread. Stop ends the thread without firing, joins it
// and gives up the claim on the file (also done by the destructor); it must
// not be called from on_event.
class StopWaiter {
 public:
  using Callback = std::function<void(Error)>;
  virtual ~StopWaiter() = default;
  virtual void Stop() = 0;
  // Fired reports whether the event fired (on_event was called with no error).
  virtual bool Fired() const = 0;
};

// StartWaiter starts waiting. A missing event file is not an error: the waiter
// watches the runtime directory and takes the file when the privileged side
// creates it (a signal sent before it exists cannot be missed, because
// creation writes generation 0 and any other generation then fires). A
// missing runtime directory is "cannot get event object: ..."; a file that is
// not the owner's, is writable by others or holds no counter is "cannot open
// existing event object: ...".
Result<std::unique_ptr<StopWaiter>> StartWaiter(const StopEventOptions& options, logutil::LoggerPtr logger,
                                                StopWaiter::Callback on_event);

// ListenForStopOLTCP starts the TCP proxy's waiter on the production event,
// logging through the process's default logger.
Result<std::unique_ptr<StopWaiter>> ListenForStopOLTCP(StopWaiter::Callback on_event);

// CreateStopEvent is the privileged side's set-up: it creates the event file
// (owner-only directory entry, mode 0644, generation 0) unless a valid one
// exists, which it keeps so that waiting proxies stay attached.
Error CreateStopEvent(const StopEventOptions& options = {});

// StopTCP signals the event: "access denied, stop tcp must be run as an
// Administrator" for anyone but the owner; "cannot get shutdown event: cannot
// open event: ..." (carrying ENOENT) when the file is missing or no proxy
// waits on it; "cannot set shutdown event: ..." when the write fails. Only a
// running process of the proxy's executable that holds the read lock counts
// as waiting: a lock that another program took does not.
Error StopTCP(const StopEventOptions& options = {});

}  // namespace ostra::shutdown

// A TCP connect on the loop: name lookup, a non-blocking connect to each
// address in turn, all within one deadline, and cancellable from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/evloop/loop.h"

namespace ostra::evloop {

// ConnectTCP opens a TCP connection to "host:port" ("[v6]:port" too). `done`
// runs once on the loop with the connected, non-blocking socket (TCP_NODELAY
// and keepalive set as the blocking dial sets them) or with an error. A
// deadline that passes ends it with an error wrapping ErrDeadlineExceeded;
// Cancel ends it with one wrapping ErrCanceled (both from context.h).
// Destroying the connect abandons it silently: `done` does not run.
class Connect {
 public:
  using Done = std::function<void(Result<int> fd)>;
  // Start begins on the loop thread.
  static std::unique_ptr<Connect> Start(Loop& loop, const std::string& host_port, Clock::time_point deadline,
                                        Done done);
  ~Connect();
  Connect(const Connect&) = delete;
  Connect& operator=(const Connect&) = delete;
  // Cancel may be called from any thread while the loop runs.
  void Cancel();

 private:
  struct State;
  explicit Connect(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// SetStreamOptions switches on TCP_NODELAY and keepalive probes (after 30 s
// of silence, every 10 s, 3 unanswered) on a connected socket.
void SetStreamOptions(int fd);

}  // namespace ostra::evloop

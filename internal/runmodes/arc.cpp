// ARC mode: make sure valid relay cookies are stored, then run the given
// command with them in "ARC_COOKIES".
#include "internal/base/format.h"
#include "internal/runmodes/modes_internal.h"
#include "internal/storage/directory.h"
#include "internal/storage/stores.h"
#include "internal/websockets/proxy.h"

namespace ostra::runmodes {

Error RunModeARC::SetupAndRun(const logutil::LoggerPtr& logger) {
  const config::Values& flags = config::Flags();
  // A negative keepalive is refused before any proxy is built; 0 passes through as a zero-second
  // ping interval.
  if (flags.keepalive < 0) return Errorf("invalid -keepalive value %d: must be 0 or more seconds", flags.keepalive);
  auto proxy = websockets::Proxy::NewProxy(flags.relay, flags.browser, "127.0.0.1", logger);
  if (!proxy.ok()) return Errorf("Error creating proxy: %s\n", proxy.error());
  logger->Printf("Starting up the client.");
  (*proxy)->SetPingInterval(std::chrono::seconds(flags.keepalive));

  // The relay store lives under the user's storage directory at ".ostralink"/"relaystorage"; both
  // lookup failures report the same text.
  auto dir = storage::GetUserStorageDirectory({".ostralink", "relaystorage"});
  if (!dir.ok()) return Errorf("Unable to get auth token store: %v", dir.error());
  auto store = storage::GetRelayDataStore(*dir, logger);
  if (!store.ok()) return Errorf("Unable to get auth token store: %v", store.error());
  // Authentication runs against the store before the cookie header is read, so the command is
  // started only once AuthForArc succeeds.
  if (Error err = (*proxy)->AuthForArc(*store)) return Errorf("Failed to authenticate with: %s", err);

  // A zero exit gives an empty error and success; otherwise the error text, e.g. "exit status 2",
  // is printed to stderr and also returned.
  Error run = RunWithExtraEnv(flags.remaining, "ARC_COOKIES", (*proxy)->GetCookieHeader());
  if (!run) return {};
  std::string text = Sprintf("Command exited with: %s", run);
  WriteStderr(text + "\n");
  return NewError(text);
}

}  // namespace ostra::runmodes

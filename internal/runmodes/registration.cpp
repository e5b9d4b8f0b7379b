// The registration modes (-reg, -getReg, -clearReg): one call each to the TUN
// service's ad hoc endpoint, which relays it to the caller's own TCP proxy.
#include <unistd.h>

#include "internal/base/format.h"
#include "internal/config/values.h"
#include "internal/rpcutil/rpc.h"
#include "internal/runmodes/registration.h"
#include "internal/runmodes/runmodes.h"
#include "internal/tcpproxy/tcpproxy.h"

namespace ostra::runmodes {
namespace {

// The three registration modes and RunTempAllowInsecure share this error. The modes wrap it with
// %w so callers can match it, while RunTempAllowInsecure only prints it.
const Error ErrAdhocEndpointUnreachable = NewError("unable to connect to adhoc RPC endpoint");

// Writes directly to descriptor 1 and ignores short writes and errors. The (void)! silences the
// unused-result warning.
void writeStdout(const std::string& text) { (void)!::write(STDOUT_FILENO, text.data(), text.size()); }

enum class RegKind { kSet, kGet, kClear };

// One class serves all three registration modes. kind_ picks the TCPProxy method to call, the
// arguments and the success text.
class RunModeRegistration final : public RunMode {
 public:
  explicit RunModeRegistration(RegKind kind) : kind_(kind) {}
  std::string Name() const override {
    return kind_ == RegKind::kSet ? "REG" : kind_ == RegKind::kGet ? "REGGET" : "REGCLEAR";
  }
  // The main logger is unused. Standard logger output is discarded, so stdout shows only the
  // result lines. A dial failure returns before any call. Otherwise the connection is closed after
  // the call whatever its outcome.
  Error SetupAndRun(const logutil::LoggerPtr&) override {
    logutil::StdLogger()->SetOutput(logutil::DiscardWriter());
    auto& rpc = rpcutil::DefaultRPCSystem();
    auto conn = rpc.Dial(rpc.AdhocEndpoint(), {});
    if (!conn.ok()) return Errorf("%w: %v", ErrAdhocEndpointUnreachable, conn.error());
    Error err;
    switch (kind_) {
      case RegKind::kSet: {
        const std::string& broker = config::Flags().reg;
        // For this mode, selection requires a non-empty -reg value, so the broker sent is never
        // empty here.
        auto r = (*conn)->Call("TCPProxy.SetTargetBroker", {{"TargetBroker", broker}});
        err = r.error();
        if (r.ok()) writeStdout(Sprintf("Registration successful for: \"%s\"\n", broker));
        break;
      }
      case RegKind::kGet: {
        auto r = (*conn)->Call("TCPProxy.GetTargetBroker", {});
        err = r.error();
        if (r.ok()) {
          auto it = r->find("TargetBroker");
          // A reply without a TargetBroker key prints empty quotes rather than failing.
          writeStdout(Sprintf("Current registration: \"%s\"\n", it == r->end() ? "" : it->second));
          // Several users' proxies each take the next free port of the
          // page range: say which one is this user's.
          auto port = r->find(std::string(tcpproxy::kConfigPagePortKey));
          // This line is printed only when the reply carries the port key.
          if (port != r->end()) writeStdout(Sprintf("Local configuration server: 127.0.0.1:%s\n", port->second));
        }
        break;
      }
      case RegKind::kClear: {
        auto r = (*conn)->Call("TCPProxy.ClearTargetBroker", {});
        err = r.error();
        if (r.ok()) writeStdout("Registration successfully cleared\n");
        break;
      }
    }
    (*conn)->Close();
    // This is empty when the call succeeded. Otherwise it is the call's error, returned to Run's
    // caller.
    return err;
  }

 private:
  RegKind kind_;
};

}  // namespace

// Seconds travels as a decimal string, so 30 is sent as "30". Failures go to stderr only; nothing
// is returned, and the connection is closed only when the dial succeeded.
void RunTempAllowInsecure(int64_t seconds) {
  logutil::StdLogger()->SetOutput(logutil::DiscardWriter());
  auto& rpc = rpcutil::DefaultRPCSystem();
  auto conn = rpc.Dial(rpc.AdhocEndpoint(), {});
  if (!conn.ok()) {
    std::string text = Sprintf("%v: %v\n", ErrAdhocEndpointUnreachable, conn.error());
    (void)!::write(STDERR_FILENO, text.data(), text.size());
    return;
  }
  auto r = (*conn)->Call("TCPProxy.TempAllowInsecure", {{"Seconds", Sprintf("%d", seconds)}});
  if (!r.ok()) {
    std::string text = Sprintf("Error from TCPProxy: %v\n", r.error());
    (void)!::write(STDERR_FILENO, text.data(), text.size());
  }
  (*conn)->Close();
}

// The three factories differ only in the RegKind they pass.
std::unique_ptr<RunMode> NewRunModeREG() { return std::make_unique<RunModeRegistration>(RegKind::kSet); }
std::unique_ptr<RunMode> NewRunModeREGGET() { return std::make_unique<RunModeRegistration>(RegKind::kGet); }
std::unique_ptr<RunMode> NewRunModeREGCLEAR() { return std::make_unique<RunModeRegistration>(RegKind::kClear); }

}  // namespace ostra::runmodes

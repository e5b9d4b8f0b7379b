// Storage of the switch values and the lock of the TLS-insecure switch.
#include "internal/config/values.h"

#include <mutex>

#include "internal/config/runmode_codes.h"

namespace ostra::config {
namespace {
std::mutex insecure_mu;  // guards Flags().insecure after parsing
}

// The function-local static is built on the first call, and every caller gets the same object.
Values& Flags() {
  static Values values;
  return values;
}

// Uses the same mutex as Insecure, so a write after parsing and a read from another thread are
// ordered.
void ChangeInsecure(bool value) {
  std::lock_guard<std::mutex> lock(insecure_mu);
  Flags().insecure = value;
}

bool Insecure() {
  std::lock_guard<std::mutex> lock(insecure_mu);
  return Flags().insecure;
}

// Only exact single codes match. A combination such as kRunModeSSH|kRunModeTCP (3) returns
// "invalid".
std::string RunModeFileName(SelectedRunMode mode) {
  switch (mode) {
    case kRunModeSSH: return "ssh";
    case kRunModeTCP: return "tcp";
    case kRunModeARC: return "arc";
    case kRunModeTUN: return "tun";
    case kRunModeREG: return "reg";
    case kRunModeREGGET: return "regget";
    case kRunModeREGCLEAR: return "regclear";
    case kRunModeWSVCI: return "wsvci";
    case kRunModeWSVCU: return "wsvcu";
    case kRunModeStopTCP: return "stoptcp";
    default: return "invalid";
  }
}

}  // namespace ostra::config

// Run-mode codes: one bit per run mode, and their lower-case names for log files.
#pragma once

#include <cstdint>
#include <string>

namespace ostra::config {

using SelectedRunMode = uint64_t;

inline constexpr SelectedRunMode kRunModeSSH = 1;
inline constexpr SelectedRunMode kRunModeTCP = 2;
inline constexpr SelectedRunMode kRunModeARC = 4;
inline constexpr SelectedRunMode kRunModeTUN = 8;
inline constexpr SelectedRunMode kRunModeREG = 16;
inline constexpr SelectedRunMode kRunModeREGGET = 32;
inline constexpr SelectedRunMode kRunModeREGCLEAR = 64;
inline constexpr SelectedRunMode kRunModeWSVCI = 128;
inline constexpr SelectedRunMode kRunModeWSVCU = 256;
inline constexpr SelectedRunMode kRunModeStopTCP = 512;

// RunModeFileName returns "ssh", "tcp", ... or "invalid" for any other code.
std::string RunModeFileName(SelectedRunMode mode);

}  // namespace ostra::config

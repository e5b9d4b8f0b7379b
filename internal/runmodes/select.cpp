// The bit-mask selection of a run mode and the dispatch into it.
#include "internal/runmodes/runmodes.h"

#include "internal/logutil/mainlog.h"

namespace ostra::runmodes {

config::SelectedRunMode getSelectedRunMode(const config::Values& v) {
  // Bit n stands for the mode that ModeFor(1 << n) returns: 0x001 SSH, 0x002 TCP proxy, and so on
  // up to 0x200 StopTCP. Every mode starts as a candidate. A present switch keeps only the modes
  // listed in keep, and an absent one removes the modes that need it. For example, -tcp alone
  // gives 0x182; the absent -svcinstall and -svcuninstall then drop 0x080 and 0x100, leaving
  // 0x002.
  uint64_t mask = 0x3FF;
  auto step = [&mask](bool present, uint64_t keep, uint64_t drop) {
    if (present) {
      mask &= keep;
    } else {
      mask &= ~drop;
    }
  };
  step(v.arc, 0x004, 0x004);
  step(v.tcp, 0x182, 0x002);
  step(v.tun, 0x188, 0x008);
  step(!v.reg.empty(), 0x010, 0x010);
  step(v.get_reg, 0x020, 0x020);
  step(v.clear_reg, 0x040, 0x040);
  step(!v.relay.empty(), 0x005, 0x005);
  step(!v.host.empty(), 0x001, 0x001);
  step(!v.remaining.empty(), 0x004, 0x004);
  step(v.svcinstall, 0x08A, 0x080);
  step(v.svcuninstall, 0x10A, 0x100);
  step(v.stoptcp, 0x200, 0x200);
  // WSVCI stands only when the TCP or TUN bit survived, that is, with exactly one of -tcp and
  // -tun. Its helper bits are then cleared. Without one of those switches the result is 0.
  if (mask & 0x080) mask = (mask & 0x00A) ? 0x080 : 0;
  if (mask & 0x100) mask = (mask & 0x00A) ? 0x100 : 0;
  return mask;
}

Error Run() {
  config::SelectedRunMode code = getSelectedRunMode(config::Flags());
  std::unique_ptr<RunMode> mode = ModeFor(code);
  if (!mode) return MakeError<NoRunModesMatchError>();
  // The log is opened only after a mode matched, so a rejected switch set opens no log.
  logutil::LoggerPtr logger = logutil::StartMainLog(code, config::Flags().log_dir, config::Flags().log);
  logger->Printf("Run mode %s matches", mode->Name());
  return mode->SetupAndRun(logger);
}

}  // namespace ostra::runmodes

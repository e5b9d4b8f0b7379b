// The main log: where a process's diagnostic lines go (a file chosen by
// -log/-logDir and the run mode), the daily roll of dated files for the TCP
// proxy and the TUN service, and the 7-day retention.
#pragma once

#include <string>

#include "internal/base/clock.h"
#include "internal/config/runmode_codes.h"
#include "internal/logutil/logger.h"

namespace ostra::logutil {

// MainLogWriter forwards each write to the current destination; rolling
// swaps the destination under a lock so a write goes wholly to one file.
class MainLogWriter final : public Writer {
 public:
  MainLogWriter();
  Error Write(std::string_view bytes) override;
  // Swap installs a new destination and returns the previous one.
  WriterPtr Swap(WriterPtr next);

 private:
  std::mutex mu_;  // guards dest_
  WriterPtr dest_;
};

// StartMainLog opens the main log for the run mode; on a fatal problem it
// writes the reason to standard error and ends the process with status 1.
LoggerPtr StartMainLog(config::SelectedRunMode mode, const std::string& log_dir, const std::string& log_file,
                       Clock& clock = RealClock());

// The pieces of StartMainLog, exposed for tests.
Error createNewMainLogfile(const LoggerPtr& logger, const std::string& path);
std::string mainLogFilename(config::SelectedRunMode mode, TimePoint now);
void deleteOldLogs(config::SelectedRunMode mode, const std::string& dir, TimePoint cutoff, const LoggerPtr& logger);
Result<std::string> ensureLogDirWritable(const std::string& path, config::SelectedRunMode mode);
// setDirectoryOwnerOnlyPerms makes path root's with mode 0700; a directory
// that is writable by others, sticky, or not this user's is refused as shared.
Error setDirectoryOwnerOnlyPerms(const std::string& path);
void logPreamble(const LoggerPtr& logger);
// nextRollTime is that local day's 00:00:01 plus 86,400 seconds.
TimePoint nextRollTime(TimePoint now);
// rollOnce makes the next dated file, writes the preamble and deletes old logs.
void rollOnce(config::SelectedRunMode mode, const std::string& log_dir, const LoggerPtr& logger, Clock& clock);
// mainLogRotator rolls every day until the process ends.
void mainLogRotator(config::SelectedRunMode mode, std::string log_dir, LoggerPtr logger, Clock& clock);

}  // namespace ostra::logutil

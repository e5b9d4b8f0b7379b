// The operating-system side of the logs: calendar time, opening and closing
// log files, listing a log directory, deleting a file. The directory rules
// of the main log (ensureLogDirWritable, setDirectoryOwnerOnlyPerms,
// declared in mainlog.h) live beside these in logfiles_<os>.cpp.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace ostra::logutil {

// Calendar fields of t in UTC and in the local time zone.
std::tm UTCCalendarTime(std::time_t t);
std::tm LocalCalendarTime(std::time_t t);

// openLogFile opens path for writing only, appending, creating it if missing
// readable and writable by its owner only; the descriptor is not inherited
// by child processes. Errors read "open <path>: <reason>".
Result<int> openLogFile(const std::string& path);
void closeLogFile(int fd);

// One entry of a log directory. `regular` is false for directories, links
// and special files; `have_info` is false when the entry's information could
// not be read (then `mtime` is unset).
struct logDirEntry {
  std::string name;
  bool regular = false;
  bool have_info = false;
  TimePoint mtime{};
};

// listLogDir appends dir's entries to *out; on an error the entries read so
// far stay in *out.
Error listLogDir(const std::string& dir, std::vector<logDirEntry>* out);
// removeLogFile deletes a file; false when it could not.
bool removeLogFile(const std::string& path);

}  // namespace ostra::logutil

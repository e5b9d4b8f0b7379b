// The lock-file errors and the reading of a lock file's content, shared by
// the Linux and Windows layers.
#include <charconv>

#include "internal/storage/lockfile.h"

namespace ostra::storage {

const Error ErrBusy = NewError("Locked by other process");
const Error ErrNotExist = NewError("Lockfile created, but doesn't exist");
const Error ErrNeedAbsPath = NewError("Lockfiles must be given as absolute path names");
const Error ErrRogueDeletion = NewError("Lockfile owned by me has been removed unexpectedly");

bool IsTemporaryLockError(const Error& err) { return Is(err, ErrBusy) || Is(err, ErrNotExist); }

int ParseLockContent(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  int pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return 0;
  return pid;
}

}  // namespace ostra::storage

// Lock files shared by processes: a file holding the holder's process id
// ("%d\n"), taken by hard-linking a fully written temporary file into
// place, so that the lock file never exists half-written. A lock file whose
// holder is gone (or that names no valid process, or this process) is stale
// and is taken over; so is one naming a process of another user, since the
// stores that use lock files are per user.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace ostra::storage {

// Temporary conditions: the caller should wait and try again.
extern const Error ErrBusy;      // "Locked by other process"
extern const Error ErrNotExist;  // "Lockfile created, but doesn't exist"
// Other lock-file errors.
extern const Error ErrNeedAbsPath;    // "Lockfiles must be given as absolute path names"
extern const Error ErrRogueDeletion;  // "Lockfile owned by me has been removed unexpectedly"

// IsTemporaryLockError reports whether err means "try again later".
bool IsTemporaryLockError(const Error& err);

// ParseLockContent returns the holder's process id from a lock file's
// content ("%d\n"); 0 when it is not a positive decimal number.
int ParseLockContent(std::string_view text);

class LockFile {
 public:
  // New names a lock file; the path must be absolute.
  static Result<LockFile> New(const std::string& path);
  LockFile() = default;

  // TryLock takes the lock without waiting. Stale lock files are removed
  // and the attempt repeated at once. Fails with ErrBusy while another live
  // process of this user holds it, and with the link error when the file
  // system cannot make the lock file (no hard links).
  Error TryLock() const;
  // Unlock removes the lock file if it names this process; otherwise it
  // leaves it alone and returns ErrRogueDeletion.
  Error Unlock() const;
  // Holder returns the process id the lock file names, 0 when there is
  // none or it cannot be read.
  int Holder() const;
  // Path returns the lock file's path.
  const std::string& Path() const { return path_; }

 private:
  explicit LockFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace ostra::storage

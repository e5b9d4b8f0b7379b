// The file operations of the data store, one implementation per system:
// random names for temporary files, whole-file reads, atomic replacement of
// a file, the identity of a directory and the clean-up of temporary files
// that a crashed process left behind.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace ostra::storage {

// RandomSuffix returns 16 random lower-case hex digits for temporary file names.
std::string RandomSuffix();

// ReadWholeFile reads the file at path. *opened tells whether the file could
// be opened, so that callers can tell a missing or unopenable file ("open
// <path>: <reason>") from a failed read ("read <path>: <reason>").
Result<std::string> ReadWholeFile(const std::string& path, bool* opened);

// WriteFileAtomically replaces path with data: the bytes go to tmp (a new
// file, created exclusively, readable only by its owner), are flushed to
// disk and then moved over path, so that readers see the old or the new
// content and never a part. dir is the directory of both, flushed after the
// move where the system needs that. On failure tmp is removed and path is
// left as it was; *created tells whether tmp could be created.
Error WriteFileAtomically(const std::string& dir, const std::string& tmp, const std::string& path,
                          std::string_view data, bool* created);

// DirectoryIdentity returns a text that names the file-system object at
// path: equal for every spelling of one directory, different for others.
Result<std::string> DirectoryIdentity(const std::string& path);

// NameTest judges a directory entry by its name.
using NameTest = std::function<bool(std::string_view name)>;

// RemoveTemporaries removes from dir every entry that `always` accepts, and
// every entry that `if_older` accepts whose last modification is more than
// max_age ago. Failures are ignored: a later call tries again.
void RemoveTemporaries(const std::string& dir, const NameTest& always, const NameTest& if_older,
                       std::chrono::seconds max_age);

}  // namespace ostra::storage

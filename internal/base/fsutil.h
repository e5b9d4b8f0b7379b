// File-system helpers with the program's error texts: absolute paths,
// creating a directory with its parents, reading a whole file.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace ostra {

// AbsPath returns a clean absolute form of path (relative to the working directory).
Result<std::string> AbsPath(const std::string& path);
// MkdirAll creates path and any missing parents with `mode`; an existing directory is fine.
Error MkdirAll(const std::string& path, mode_t mode);
// JoinPath joins two path elements with one slash.
std::string JoinPath(const std::string& dir, const std::string& name);
// WriteAll writes all of text to the file descriptor, retrying short writes
// and interruptions; false when the descriptor fails.
bool WriteAll(int fd, std::string_view text);
// ReadFile reads a whole file, failing with "open <path>: <reason>" or
// "read <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);
// DirName returns the directory part of path ("." when it has none).
std::string DirName(const std::string& path);

}  // namespace ostra

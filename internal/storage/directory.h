// Where per-user stores live, and preparing a store directory: created
// when missing (mode 0700), and restricted to its owner every time a store
// is opened.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace ostra::storage {

// ErrInvalidPath is "Invalid path provided".
extern const Error ErrInvalidPath;

// GetUserStorageDirectory returns the user's data folder joined with the
// components (for example ".ostralink", "config"). The folder is
// LOCALAPPDATA when set, else XDG_DATA_HOME, else $HOME/.local/share; with
// none of them set it fails with ErrInvalidPath. Nothing is created or checked.
Result<std::string> GetUserStorageDirectory(const std::vector<std::string>& components);

// EnsureDirectoryWriteable makes path absolute, creates it (and missing
// parents) with mode 0700 when it does not exist, refuses a path that is
// not a directory, restricts it to the owner (mode 0700), and returns the
// absolute path.
Result<std::string> EnsureDirectoryWriteable(const std::string& path);

}  // namespace ostra::storage

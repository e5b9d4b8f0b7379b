// Linux store directories: the user's data folder and owner-only modes.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/base/format.h"
#include "internal/base/oserror.h"
#include "internal/storage/directory.h"

namespace ostra::storage {

const Error ErrInvalidPath = NewError("Invalid path provided");

namespace {

constexpr mode_t kDirMode = 0700;

// Unset and empty both give "", so callers treat an empty variable like a missing one.
std::string getenvString(const char* name) {
  const char* v = getenv(name);
  return v == nullptr ? "" : v;
}

// Adds exactly one slash between the parts unless base already ends in one, and an empty part
// leaves base as it is: join("/x/", ".ostralink") gives "/x/.ostralink".
std::string join(std::string base, const std::string& part) {
  if (part.empty()) return base;
  if (base.empty() || base.back() != '/') base += '/';
  return base + part;
}

// absolute makes path absolute against the working directory and removes
// "." components, repeated and trailing slashes.
Result<std::string> absolute(const std::string& path) {
  std::string full = path;
  // path is non-empty here; EnsureDirectoryWriteable refuses "" before calling.
  if (full[0] != '/') {
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) return MakeError<SyscallError>(errno);
    full = join(cwd, path);
    free(cwd);
  }
  std::string out;
  size_t i = 0;
  while (i < full.size()) {
    size_t next = full.find('/', i);
    if (next == std::string::npos) next = full.size();
    std::string part = full.substr(i, next - i);
    // ".." drops the previous component by text alone, without following symbolic links, and at
    // the root it stays there: "/r/a/b/../c/" becomes "/r/a/c".
    if (part == "..") {
      size_t cut = out.rfind('/');
      out.resize(cut == std::string::npos ? 0 : cut);
    } else if (!part.empty() && part != ".") {
      out += "/" + part;
    }
    i = next + 1;
  }
  // When every component was removed, as for "/..", the result is the root.
  return out.empty() ? "/" : out;
}

// mkdirAll creates path and its missing parents with mode 0700.
Error mkdirAll(const std::string& path) {
  struct stat st;
  // An existing directory ends the recursion; an existing file gives ENOTDIR.
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return PathErr("mkdir", path, ENOTDIR);
  }
  size_t slash = path.rfind('/');
  // slash > 0 stops at the root, so mkdir is never called with "".
  if (slash != std::string::npos && slash > 0) {
    if (Error err = mkdirAll(path.substr(0, slash))) return err;
  }
  // EEXIST is accepted because the directory may have been created by someone else between the
  // stat and the mkdir.
  if (mkdir(path.c_str(), kDirMode) != 0 && errno != EEXIST) return PathErr("mkdir", path, errno);
  return Error();
}

// setPermissions restricts a store directory to its owner: read, write and
// search for the owner, nothing for anyone else.
Error setPermissions(const std::string& path) {
  // chmod is not reduced by the umask as mkdir's mode is, and it also tightens directories that
  // already existed.
  if (chmod(path.c_str(), kDirMode) != 0) return PathErr("chmod", path, errno);
  return Error();
}

}  // namespace

Result<std::string> GetUserStorageDirectory(const std::vector<std::string>& components) {
  std::string base = getenvString("LOCALAPPDATA");
  if (base.empty()) base = getenvString("XDG_DATA_HOME");
  if (base.empty()) {
    std::string home = getenvString("HOME");
    if (home.empty()) return ErrInvalidPath;
    base = join(join(home, ".local"), "share");
  }
  for (const std::string& c : components) base = join(base, c);
  return base;
}

Result<std::string> EnsureDirectoryWriteable(const std::string& path) {
  if (path.empty()) return ErrInvalidPath;
  auto abs = absolute(path);
  if (!abs) return Errorf("Unable to standardize path: %s", abs.error());
  struct stat st;
  if (stat(abs->c_str(), &st) != 0) {
    if (errno != ENOENT) return PathErr("stat", *abs, errno);
    if (Error err = mkdirAll(*abs)) return Errorf("Unable to create data store directory: %s", err);
  } else if (!S_ISDIR(st.st_mode)) {
    return NewError("File exists at data store directory path");
  }
  // Permissions are set on every call, both for a new directory and for an existing one.
  if (Error err = setPermissions(*abs)) {
    return Errorf("Unable to set correct permissions on data store directory: %s", err);
  }
  return *abs;
}

}  // namespace ostra::storage

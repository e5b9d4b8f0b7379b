// Reading a whole file, writing to a C runtime descriptor and recursive
// directory creation with Win32 calls. Paths are UTF-8 and go to the wide
// API; Win32 errors become errno values so the texts match Linux. Files are
// read as bytes: no newline translation.
#include <io.h>
#include <windows.h>

#include <cerrno>

#include "internal/base/fsutil.h"
#include "internal/base/oserror.h"
#include "internal/base/winutil_windows.h"

namespace ostra {

namespace {

bool IsDirectory(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// ParentOf returns path without its last element, accepting both
// separators; empty when path has no parent to create (a root or a
// single element).
std::string ParentOf(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  auto sep = p.find_last_of("/\\");
  if (sep == std::string::npos || sep == 0) return {};
  std::string parent = p.substr(0, sep);
  // "C:" alone is a drive, not a directory to create.
  if (parent.size() == 2 && parent[1] == ':') return {};
  return parent;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return PathErr("open", path, ErrnoFromWin32(GetLastError()));
  std::string data;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      int err = ErrnoFromWin32(GetLastError());
      CloseHandle(h);
      return PathErr("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, n);
  }
  CloseHandle(h);
  return data;
}

// The mode is not used: access on Windows comes from the parent's
// inheritable ACL, and stores that need owner-only access set their own.
Error MkdirAll(const std::string& path, mode_t) {
  std::wstring wide = Wide(path);
  if (IsDirectory(wide)) return {};
  if (GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES) return PathErr("mkdir", path, ENOTDIR);
  std::string parent = ParentOf(path);
  if (!parent.empty() && parent != path) {
    if (Error err = MkdirAll(parent, 0)) return err;
  }
  if (!CreateDirectoryW(wide.c_str(), nullptr)) {
    int err = ErrnoFromWin32(GetLastError());
    if (IsDirectory(wide)) return {};
    return PathErr("mkdir", path, err);
  }
  return {};
}

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    unsigned chunk = text.size() > (1u << 30) ? (1u << 30) : static_cast<unsigned>(text.size());
    int n = ::_write(fd, text.data(), chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace ostra

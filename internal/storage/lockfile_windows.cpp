// Windows lock files. The pid line is written to a temporary file that is
// hard-linked into place (CreateHardLinkW fails when the lock exists), so
// the lock file only ever appears complete. Whoever judges or releases a
// lock file opens it with delete access while sharing only reading: a
// second judge, and any rename or removal of the file, is refused until
// the first is done, and the removal goes through that same handle, so
// nobody can remove a lock that another process has just taken.
#include <windows.h>

#include <cctype>

#include "internal/base/format.h"
#include "internal/base/oserror.h"
#include "internal/base/winutil_windows.h"
#include "internal/storage/fsutil.h"
#include "internal/storage/lockfile.h"
#include "internal/storage/process.h"
#include "internal/storage/winutil_windows.h"

namespace ostra::storage {

namespace {

int lastErrno() { return ErrnoFromWin32(GetLastError()); }

// readPid reads the holder's id from an open lock file.
int readPid(HANDLE f) {
  char buf[32];
  DWORD n = 0;
  OVERLAPPED at_start{};
  if (!ReadFile(f, buf, sizeof buf, &n, &at_start) || n == 0) return 0;
  return ParseLockContent(std::string_view(buf, n));
}

// openExamined opens the lock file for judging and removal. A file that is
// held by another judge, or is being deleted (which Windows reports as
// access denied), is retried for about a second. Not found: *gone is set.
ScopedHandle openExamined(const std::wstring& path, bool* gone) {
  *gone = false;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 1;; attempt++) {
    h = CreateFileW(path.c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                    nullptr);
    if (h != INVALID_HANDLE_VALUE) break;
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
      *gone = err == ERROR_FILE_NOT_FOUND;
      SetLastError(err);
      break;
    }
    if ((err != ERROR_SHARING_VIOLATION && err != ERROR_ACCESS_DENIED) || attempt >= kSharingRetries) break;
    Sleep(kSharingRetryDelayMs);
  }
  return ScopedHandle(h);
}

// removeByHandle deletes the file once the handle is closed.
bool removeByHandle(HANDLE f) {
  FILE_DISPOSITION_INFO info{};
  info.DeleteFile = TRUE;
  return SetFileInformationByHandle(f, FileDispositionInfo, &info, sizeof info) != 0;
}

// isAbsolute accepts "X:\..." and "X:/..." and UNC paths ("\\server\...").
bool isAbsolute(const std::string& path) {
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
      (path[2] == '\\' || path[2] == '/')) {
    return true;
  }
  return path.size() >= 2 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/');
}

}  // namespace

Result<LockFile> LockFile::New(const std::string& path) {
  if (!isAbsolute(path)) return ErrNeedAbsPath;
  return LockFile(path);
}

Error LockFile::TryLock() const {
  const int self = int(GetCurrentProcessId());
  const std::string content = std::to_string(self) + "\n";
  const std::wstring wide_path = Wide(path_);
  for (;;) {
    std::string tmp = path_ + "." + RandomSuffix();
    const std::wstring wide_tmp = Wide(tmp);
    Error write_err;
    {
      ScopedHandle t(CreateFileW(wide_tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!t.valid()) return PathErr("open", tmp, lastErrno());
      DWORD n = 0;
      if (!WriteFile(t.get(), content.data(), DWORD(content.size()), &n, nullptr) || n != content.size()) {
        write_err = PathErr("write", tmp, lastErrno());
      }
    }
    if (write_err) {
      DeleteFileW(wide_tmp.c_str());
      return write_err;
    }
    const bool linked = CreateHardLinkW(wide_path.c_str(), wide_tmp.c_str(), nullptr) != 0;
    const DWORD link_err = GetLastError();
    // A judge holding the lock file (the same file) without sharing
    // deletion delays this for a moment; a temporary that still cannot be
    // removed is cleaned up by the data store later.
    RetrySharingViolations([&] { return DeleteFileW(wide_tmp.c_str()) != 0; });
    if (linked) return Error();
    // ERROR_ALREADY_EXISTS means someone holds the lock (looked at below);
    // any other failure (a file system without hard links, say) will not go
    // away by retrying.
    if (link_err != ERROR_ALREADY_EXISTS && link_err != ERROR_FILE_EXISTS) {
      return PathErr("link", path_, ErrnoFromWin32(link_err));
    }

    bool gone = false;
    ScopedHandle held = openExamined(wide_path, &gone);
    if (gone) return ErrNotExist;
    if (!held.valid()) return PathErr("open", path_, lastErrno());
    int pid = readPid(held.get());
    bool stale = pid == 0 || pid == self;
    if (!stale) {
      auto running = ProcessRunning(pid);
      if (!running) return running.error();
      stale = !*running;
    }
    if (!stale) return ErrBusy;
    // Stale: remove it through the judging handle, then try again at once.
    if (!removeByHandle(held.get())) return PathErr("remove", path_, lastErrno());
  }
}

int LockFile::Holder() const {
  ScopedHandle f(CreateFileW(Wide(path_).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return f.valid() ? readPid(f.get()) : 0;
}

Error LockFile::Unlock() const {
  bool gone = false;
  ScopedHandle held = openExamined(Wide(path_), &gone);
  if (gone) return ErrRogueDeletion;
  if (!held.valid()) return PathErr("open", path_, lastErrno());
  if (readPid(held.get()) != int(GetCurrentProcessId())) return ErrRogueDeletion;
  if (!removeByHandle(held.get())) return PathErr("remove", path_, lastErrno());
  return Error();
}

}  // namespace ostra::storage

// Windows file helpers: the system's random source, whole-file reads,
// atomic replacement (write and flush a temporary, then MoveFileExW with
// MOVEFILE_REPLACE_EXISTING, retrying sharing violations a bounded number
// of times), directory identity by volume serial number and file index, and
// the clean-up of leftover temporaries. Paths are UTF-8 and go to the wide
// API; Win32 errors become errno values so the error texts match Linux.
#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>

#include "internal/base/oserror.h"
#include "internal/base/winutil_windows.h"
#include "internal/storage/fsutil.h"
#include "internal/storage/winutil_windows.h"

namespace ostra::storage {

namespace {

int lastErrno() { return ErrnoFromWin32(GetLastError()); }

// Readers share everything, so that a writer may replace the file under
// them and other readers may read it.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

std::string RandomSuffix() {
  unsigned char bytes[8];
  if (BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    abort();  // the system's random source does not fail on a working system
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Result<std::string> ReadWholeFile(const std::string& path, bool* opened) {
  const std::wstring wide = Wide(path);
  HANDLE raw = INVALID_HANDLE_VALUE;
  RetrySharingViolations([&] {
    raw = CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return raw != INVALID_HANDLE_VALUE;
  });
  ScopedHandle f(raw);
  *opened = f.valid();
  if (!*opened) return PathErr("open", path, lastErrno());
  std::string data;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(f.get(), buf, sizeof buf, &n, nullptr)) return PathErr("read", path, lastErrno());
    if (n == 0) return data;
    data.append(buf, n);
  }
}

Error WriteFileAtomically(const std::string&, const std::string& tmp, const std::string& path, std::string_view data,
                          bool* created) {
  const std::wstring wide_tmp = Wide(tmp);
  Error err;
  {
    // No sharing while it is written: nobody reads a part. Access comes
    // from the store directory's inheritable owner-only list.
    ScopedHandle f(CreateFileW(wide_tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    *created = f.valid();
    if (!*created) return PathErr("open", tmp, lastErrno());
    while (!err && !data.empty()) {
      DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : DWORD(data.size());
      DWORD n = 0;
      if (!WriteFile(f.get(), data.data(), chunk, &n, nullptr)) err = PathErr("write", tmp, lastErrno());
      data.remove_prefix(n);
    }
    if (!err && !FlushFileBuffers(f.get())) err = PathErr("sync", tmp, lastErrno());
  }
  if (!err) {
    const std::wstring wide_path = Wide(path);
    // A reader of another program that opened the record without
    // FILE_SHARE_DELETE makes the move fail for a moment, with a sharing
    // violation or access denied.
    bool moved = RetrySharingViolations(
        [&] {
          return MoveFileExW(wide_tmp.c_str(), wide_path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
        },
        true);
    if (!moved) err = PathErr("rename", tmp, lastErrno());
  }
  if (err) DeleteFileW(wide_tmp.c_str());
  return err;
}

Result<std::string> DirectoryIdentity(const std::string& path) {
  ScopedHandle d(CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (!d.valid() || !GetFileInformationByHandle(d.get(), &info)) return PathErr("stat", path, lastErrno());
  uint64_t index = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(index);
}

void RemoveTemporaries(const std::string& dir, const NameTest& always, const NameTest& if_older,
                       std::chrono::seconds max_age) {
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW(Wide(dir + "\\*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return;
  FILETIME now_ft;
  GetSystemTimeAsFileTime(&now_ft);
  auto ticks = [](const FILETIME& ft) { return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; };
  const uint64_t now = ticks(now_ft);
  const uint64_t max_ticks = uint64_t(max_age.count()) * 10'000'000;  // FILETIME counts 100 ns
  do {
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    const std::string name = Narrow(entry.cFileName);
    const std::wstring full = Wide(dir) + L"\\" + entry.cFileName;
    if (always(name)) {
      DeleteFileW(full.c_str());
    } else if (if_older(name)) {
      uint64_t mtime = ticks(entry.ftLastWriteTime);
      if (now > mtime && now - mtime > max_ticks) DeleteFileW(full.c_str());
    }
  } while (FindNextFileW(find, &entry));
  FindClose(find);
}

}  // namespace ostra::storage

// The logs' operating-system side on Windows: files through the C runtime's
// wide calls (binary mode, never inherited), directory listing with
// FindFirstFileExW, and the TUN service's log directory locked down with a
// protected access-control list.
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>

#include "internal/base/fsutil.h"
#include "internal/base/oserror.h"
#include "internal/base/winutil_windows.h"
#include "internal/logutil/logacl_windows.h"
#include "internal/logutil/logfiles.h"
#include "internal/logutil/mainlog.h"

namespace ostra::logutil {

namespace {

// Windows file times count 100-nanosecond steps since 1601-01-01.
TimePoint FromFileTime(const FILETIME& ft) {
  constexpr int64_t kEpochOffset = 116444736000000000LL;  // 1601 -> 1970
  int64_t ticks = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  auto since_1970 = std::chrono::nanoseconds((ticks - kEpochOffset) * 100);
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(since_1970));
}

Error LastError(const std::string& op, const std::string& path) {
  return PathErr(op, path, ErrnoFromWin32(GetLastError()));
}

// The directory's owner is this process's user, the Administrators group or
// LocalSystem: a folder that belongs to another user is shared, and taking
// it over would lock that user out.
Error OwnedByUsOrAdministrators(const std::wstring& dir, bool* owned) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                   nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return PathErr("stat", Narrow(dir), ErrnoFromWin32(rc));
  if (owner == nullptr) {
    LocalFree(sd);
    return PathErr("stat", Narrow(dir), EACCES);
  }
  bool ok = false;
  *owned = false;
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    BYTE buf[256];
    DWORD len = 0;
    if (GetTokenInformation(token, TokenUser, buf, sizeof buf, &len)) {
      ok = EqualSid(owner, reinterpret_cast<TOKEN_USER*>(buf)->User.Sid);
    }
    CloseHandle(token);
  }
  ok = ok || IsWellKnownSid(owner, WinBuiltinAdministratorsSid) || IsWellKnownSid(owner, WinLocalSystemSid);
  LocalFree(sd);
  *owned = ok;
  return {};
}

}  // namespace

PSECURITY_DESCRIPTOR ownerOnlyDirectoryDescriptor() {
  // D:P protected list; (A;OICI;GA;;;X) allow, inherited by files and
  // folders, full control, for SY, CO and BA.
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;CO)(A;OICI;GA;;;BA)",
                                                            SDDL_REVISION_1, &sd, nullptr)) {
    return nullptr;
  }
  return sd;
}

std::tm UTCCalendarTime(std::time_t t) {
  std::tm tm{};
  gmtime_s(&tm, &t);
  return tm;
}

std::tm LocalCalendarTime(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

// The file inherits its folder's access-control list; owner-only access on
// Windows comes from the folder (the TUN service's log folder is locked
// down by setDirectoryOwnerOnlyPerms, user folders are the user's own).
Result<int> openLogFile(const std::string& path) {
  int fd = ::_wopen(Wide(path).c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                    _S_IREAD | _S_IWRITE);
  if (fd < 0) return PathErr("open", path, errno);
  return fd;
}

void closeLogFile(int fd) { ::_close(fd); }

Error listLogDir(const std::string& dir, std::vector<logDirEntry>* out) {
  WIN32_FIND_DATAW data;
  std::wstring pattern = Wide(JoinPath(dir, "*"));
  HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return LastError("open", dir);
  do {
    logDirEntry e;
    e.name = Narrow(data.cFileName);
    if (e.name == "." || e.name == "..") continue;
    // Links (reparse points) and directories are not log files.
    e.regular = (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                                          FILE_ATTRIBUTE_DEVICE)) == 0;
    e.have_info = true;
    e.mtime = FromFileTime(data.ftLastWriteTime);
    out->push_back(std::move(e));
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return {};
}

bool removeLogFile(const std::string& path) { return DeleteFileW(Wide(path).c_str()) != 0; }

Result<std::string> ensureLogDirWritable(const std::string& path, config::SelectedRunMode /*mode*/) {
  auto abs = AbsPath(path);
  if (!abs.ok()) return Errorf("unable to standardize path: %s", abs.error());
  const std::string& dir = *abs;
  std::wstring wide = Wide(dir);
  DWORD attrs = GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    int err = ErrnoFromWin32(GetLastError());
    if (err != ENOENT) return PathErr("stat", dir, err);
    if (Error err = MkdirAll(dir, 0700)) return Errorf("unable to create log directory: %s", err);
  } else if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    return NewError("file exists at log directory path");
  }
  attrs = GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    return Errorf("unable to Stat() newly-created directory %s: %v", dir, LastError("stat", dir));
  }
  // The read-only attribute stands for a missing owner-write permission.
  if ((attrs & FILE_ATTRIBUTE_READONLY) && !SetFileAttributesW(wide.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY)) {
    return Errorf("unable to set correct permissions on data store directory: %s", LastError("chmod", dir));
  }
  return dir;
}

Error setDirectoryOwnerOnlyPerms(const std::string& path) {
  auto abs = AbsPath(path);
  if (!abs.ok()) return abs.error();
  std::wstring wide = Wide(*abs);
  if (GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return Errorf("error applying ACL for directory [%s]: %w", path, LastError("stat", *abs));
  }
  bool owned = false;
  if (Error err = OwnedByUsOrAdministrators(wide, &owned)) {
    return Errorf("error applying ACL for directory [%s]: %w", path, err);
  }
  if (!owned) {
    return Errorf(
        "error applying ACL for directory [%s]: refusing to make a shared directory (writable by others, sticky, "
        "or owned by another user) private: give -logDir a directory of its own",
        path);
  }
  PSECURITY_DESCRIPTOR sd = ownerOnlyDirectoryDescriptor();
  if (sd == nullptr) {
    return Errorf("error applying ACL for directory [%s]: %w", path, LastError("chmod", *abs));
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  DWORD rc = SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, dacl, nullptr);
  LocalFree(sd);
  if (rc != ERROR_SUCCESS) {
    return Errorf("error applying ACL for directory [%s]: %w", path, PathErr("chmod", *abs, ErrnoFromWin32(rc)));
  }
  return {};
}

}  // namespace ostra::logutil

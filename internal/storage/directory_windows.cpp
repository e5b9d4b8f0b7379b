// Windows store directories: the user's local application-data folder, and
// owner-only access as an access-control list rather than mode bits. A
// store directory is created with, and on every open given again, a
// protected list with one entry: full control for the current user,
// inherited by the files and folders inside. Nothing is inherited from the
// parent, so entries for other accounts are dropped.
#include <windows.h>
#include <aclapi.h>

#include <cstdlib>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/oserror.h"
#include "internal/base/winutil_windows.h"
#include "internal/storage/directory.h"
#include "internal/storage/winutil_windows.h"

namespace ostra::storage {

const Error ErrInvalidPath = NewError("Invalid path provided");

namespace {

int lastErrno() { return ErrnoFromWin32(GetLastError()); }

Error win32Error(DWORD code) { return MakeError<SyscallError>(ErrnoFromWin32(code)); }

// mkdirAll creates path and its missing parents, each with the owner-only list.
Error mkdirAll(const std::wstring& path, const std::string& display, SECURITY_ATTRIBUTES* sa) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return Error();
    return PathErr("mkdir", display, ENOTDIR);
  }
  size_t sep = path.find_last_of(L"\\/");
  // Stop at the root ("C:\" or "\\server\share").
  if (sep != std::wstring::npos && sep > 2) {
    std::wstring parent = path.substr(0, sep);
    if (Error err = mkdirAll(parent, Narrow(parent), sa)) return err;
  }
  if (!CreateDirectoryW(path.c_str(), sa) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return PathErr("mkdir", display, lastErrno());
  }
  return Error();
}

// setPermissions makes the directory writable by its owner (clears the
// read-only attribute) and replaces its list by the owner-only one.
Error setPermissions(const std::string& path) {
  std::wstring wide = Wide(path);
  DWORD attrs = GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return PathErr("chmod", path, lastErrno());
  if ((attrs & FILE_ATTRIBUTE_READONLY) && !SetFileAttributesW(wide.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY)) {
    return PathErr("chmod", path, lastErrno());
  }
  ScopedHandle dir(CreateFileW(wide.c_str(), READ_CONTROL | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!dir.valid()) return PathErr("open", path, lastErrno());
  if (Error err = RestrictToOwner(dir.get(), SE_FILE_OBJECT)) return Errorf("set security %s: %v", path, err);
  return Error();
}

}  // namespace

Result<std::string> GetUserStorageDirectory(const std::vector<std::string>& components) {
  const wchar_t* base = _wgetenv(L"LOCALAPPDATA");
  if (base == nullptr || *base == L'\0') return ErrInvalidPath;
  std::string out = Narrow(base);
  for (const std::string& c : components) {
    if (c.empty()) continue;
    if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
    out += c;
  }
  return out;
}

Result<std::string> EnsureDirectoryWriteable(const std::string& path) {
  if (path.empty()) return ErrInvalidPath;
  std::wstring wide = Wide(path);
  DWORD need = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  std::wstring full(need, L'\0');
  DWORD got = need == 0 ? 0 : GetFullPathNameW(wide.c_str(), need, full.data(), nullptr);
  if (got == 0 || got >= need) return Errorf("Unable to standardize path: %s", win32Error(GetLastError()));
  full.resize(got);
  // A trailing separator names the same directory; keep it out of the
  // record and lock paths built on this one.
  while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
  const std::string abs = Narrow(full);

  auto acl = OwnerOnlyAcl();
  if (!acl) return Errorf("Unable to set correct permissions on data store directory: %s", acl.error());

  DWORD attrs = GetFileAttributesW(full.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return PathErr("stat", abs, ErrnoFromWin32(err));
    SECURITY_DESCRIPTOR sd;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<ACL*>(acl->data()), FALSE);
    SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
    if (Error err2 = mkdirAll(full, abs, &sa)) return Errorf("Unable to create data store directory: %s", err2);
  } else if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    return NewError("File exists at data store directory path");
  }
  if (Error err = setPermissions(abs)) {
    return Errorf("Unable to set correct permissions on data store directory: %s", err);
  }
  return abs;
}

}  // namespace ostra::storage

// Helpers shared by the Windows layers of the store: a scoped handle, the
// user SID of a token, the owner-only access-control list, and bounded retrying of file operations that fail
// because another program has the file open without sharing it.
#pragma once

#include <windows.h>
#include <accctrl.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace ostra::storage {

// ScopedHandle closes a kernel handle on every way out of a scope.
class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~ScopedHandle() {
    if (valid()) CloseHandle(h_);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }

 private:
  HANDLE h_;
};

// TokenUserSid returns the user SID of an access token (opened with
// TOKEN_QUERY) as its bytes; false with GetLastError set when it cannot be read.
bool TokenUserSid(HANDLE token, std::vector<BYTE>* sid);

// CurrentUserSid returns the SID of the user this process runs as.
Result<std::vector<BYTE>> CurrentUserSid();

// Sharing violations are retried this many times, kSharingRetryDelay apart
// (about a second in all): long enough for a scanner or indexer to let go
// of a file, short enough to report a file that stays held.
inline constexpr int kSharingRetries = 50;
inline constexpr DWORD kSharingRetryDelayMs = 20;

// RetrySharingViolations runs op until it succeeds or fails with an error
// other than ERROR_SHARING_VIOLATION (and, with access_denied_too,
// ERROR_ACCESS_DENIED, which is what replacing a file that another program
// holds open gives), at most kSharingRetries times. Returns op's last
// result; GetLastError is op's last error.
bool RetrySharingViolations(const std::function<bool()>& op, bool access_denied_too = false);

// OwnerOnlyAcl returns an access-control list with one entry: full control
// for the current user, inherited by files and sub-folders.
Result<std::vector<BYTE>> OwnerOnlyAcl();

// RestrictToOwner replaces the access-control list of an object (a handle
// opened with WRITE_DAC) by OwnerOnlyAcl, protected so that nothing is
// inherited from the parent.
Error RestrictToOwner(HANDLE object, SE_OBJECT_TYPE type);

}  // namespace ostra::storage

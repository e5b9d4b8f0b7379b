// Token SIDs and bounded sharing-violation retries for the Windows store layers.
#include "internal/storage/winutil_windows.h"

#include <aclapi.h>

#include "internal/base/format.h"
#include "internal/base/oserror.h"
#include "internal/base/winutil_windows.h"

namespace ostra::storage {

// The first GetTokenInformation call passes no buffer, so it only reports the needed byte count in
// size. A size still 0 means the token could not be queried, and GetLastError keeps that call's
// error.
bool TokenUserSid(HANDLE token, std::vector<BYTE>* sid) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return false;
  std::vector<BYTE> buf(size);
  if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return false;
  // User.Sid points inside buf, so its bytes are copied out below before buf is freed on return.
  PSID user = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  if (!IsValidSid(user)) {
    SetLastError(ERROR_INVALID_SID);
    return false;
  }
  const BYTE* bytes = static_cast<const BYTE*>(user);
  sid->assign(bytes, bytes + GetLengthSid(user));
  return true;
}

Result<std::vector<BYTE>> CurrentUserSid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return Errorf("open process token: %v", MakeError<SyscallError>(ErrnoFromWin32(GetLastError())));
  }
  // ScopedHandle closes the token on both returns below. GetLastError is read before that close
  // because the handle outlives the error path.
  ScopedHandle token(raw);
  std::vector<BYTE> sid;
  if (!TokenUserSid(token.get(), &sid)) {
    return Errorf("read token user: %v", MakeError<SyscallError>(ErrnoFromWin32(GetLastError())));
  }
  return sid;
}

// attempt counts the calls to op. With kSharingRetries 50 and a 20 ms delay, a file that stays
// held costs 50 calls and 49 sleeps, about 0.98 s, before false is returned.
bool RetrySharingViolations(const std::function<bool()>& op, bool access_denied_too) {
  for (int attempt = 1;; attempt++) {
    if (op()) return true;
    DWORD err = GetLastError();
    bool transient = err == ERROR_SHARING_VIOLATION || (access_denied_too && err == ERROR_ACCESS_DENIED);
    if (!transient || attempt >= kSharingRetries) return false;
    Sleep(kSharingRetryDelayMs);
    // Sleep may touch the thread's last error, so op's error is put back before the next attempt.
    SetLastError(err);
  }
}

Result<std::vector<BYTE>> OwnerOnlyAcl() {
  auto sid = CurrentUserSid();
  if (!sid) return sid.error();
  PSID psid = sid->data();
  // ACCESS_ALLOWED_ACE ends in a DWORD SidStart that the SID overlays, hence the minus
  // sizeof(DWORD). For a 28-byte SID that is 8 + 12 - 4 + 28 = 44.
  DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(psid);
  // The ACL size must be a multiple of 4, so it is rounded up: 45 becomes 48, and 44 stays 44.
  std::vector<BYTE> acl((size + 3) & ~DWORD(3));
  auto* p = reinterpret_cast<ACL*>(acl.data());
  if (!InitializeAcl(p, DWORD(acl.size()), ACL_REVISION) ||
      !AddAccessAllowedAceEx(p, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS, psid)) {
    return MakeError<SyscallError>(ErrnoFromWin32(GetLastError()));
  }
  return acl;
}

Error RestrictToOwner(HANDLE object, SE_OBJECT_TYPE type) {
  auto acl = OwnerOnlyAcl();
  if (!acl) return acl.error();
  // Only the DACL is passed, so owner, group and SACL stay as they are. The PROTECTED flag stops
  // the parent's inheritable entries from being merged in.
  DWORD rc = SetSecurityInfo(object, type, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                             nullptr, reinterpret_cast<ACL*>(acl->data()), nullptr);
  if (rc != ERROR_SUCCESS) return MakeError<SyscallError>(ErrnoFromWin32(rc));
  return Error();
}

}  // namespace ostra::storage

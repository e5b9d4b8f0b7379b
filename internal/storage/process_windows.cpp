// Windows process liveness for the per-user stores: the process is opened
// for query; a process id that names no process fails the open with
// ERROR_INVALID_PARAMETER. An open process is running while its exit code
// reads STILL_ACTIVE and its handle is not signalled (a process may also
// end with the code 259 itself). Whose it is comes from the user SID of
// its token; a process we may not query or whose token we may not read
// belongs to someone else.
#include <windows.h>

#include "internal/base/format.h"
#include "internal/base/oserror.h"
#include "internal/base/winutil_windows.h"
#include "internal/storage/process.h"
#include "internal/storage/winutil_windows.h"

namespace ostra::storage {

namespace {

Error processError(int pid, const char* step) {
  return Errorf("process %d: %s: %v", pid, step, MakeError<SyscallError>(ErrnoFromWin32(GetLastError())));
}

// ownedByThisUser compares the user SID of the process's token with ours.
Result<bool> ownedByThisUser(HANDLE process, int pid) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) {
    if (GetLastError() == ERROR_ACCESS_DENIED) return false;  // another user's process
    return processError(pid, "open token");
  }
  ScopedHandle token(raw);
  std::vector<BYTE> theirs;
  if (!TokenUserSid(token.get(), &theirs)) return processError(pid, "read token user");
  auto mine = CurrentUserSid();
  if (!mine) return mine.error();
  return EqualSid(theirs.data(), mine->data()) != 0;
}

}  // namespace

Result<bool> ProcessRunning(int pid) {
  if (pid <= 0) return Errorf("invalid process id %d", pid);
  ScopedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, DWORD(pid)));
  if (!process.valid()) {
    DWORD err = GetLastError();
    if (err == ERROR_INVALID_PARAMETER) return false;  // no such process
    if (err == ERROR_ACCESS_DENIED) return false;      // a process of another user (or the system)
    return processError(pid, "open");
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return processError(pid, "read exit code");
  if (code != STILL_ACTIVE) return false;
  if (WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) return false;  // ended with the code 259
  return ownedByThisUser(process.get(), pid);
}

}  // namespace ostra::storage

// Windows behind procinfo_test.h: threads from a Toolhelp snapshot; sockets
// have no per-process limit to raise.
#include <windows.h>
#include <tlhelp32.h>

#include "internal/httpserver/procinfo_test.h"

namespace ostra::httpserver::testing {

size_t ThreadCount() {
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  const DWORD me = ::GetCurrentProcessId();
  size_t n = 0;
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  for (BOOL more = ::Thread32First(snap, &e); more; more = ::Thread32Next(snap, &e)) {
    if (e.th32OwnerProcessID == me) ++n;
  }
  ::CloseHandle(snap);
  return n;
}

void RaiseSocketLimit() {}

}  // namespace ostra::httpserver::testing

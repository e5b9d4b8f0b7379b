// Helpers shared by the Windows layers: UTF-8 <-> UTF-16 for the wide
// Win32 calls, and the errno value that stands for a Win32 error code, so
// that errors keep the program's texts and tests (IsNotExist, ErrnoOf) on
// both systems.
#pragma once

#include <string>

namespace ostra {

// Wide converts UTF-8 text to UTF-16 (invalid sequences become U+FFFD).
std::wstring Wide(const std::string& text);
// Narrow converts UTF-16 text to UTF-8.
std::string Narrow(const std::wstring& text);
// ErrnoFromWin32 maps a GetLastError code to the nearest errno value (EIO
// for codes with no counterpart).
int ErrnoFromWin32(unsigned long code);

}  // namespace ostra

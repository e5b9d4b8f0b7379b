// The access-control list of the TUN service's log folder on Windows, apart
// from applying it, so that its content can be checked where the file system
// keeps no lists of its own (Wine).
#pragma once

#include <windows.h>

namespace ostra::logutil {

// ownerOnlyDirectoryDescriptor returns a security descriptor whose list is
// protected (nothing inherited from the parent) and grants full control,
// inherited by files and sub-folders, to LocalSystem, CREATOR OWNER and
// BUILTIN\Administrators, in that order; nullptr on failure. Free it with
// LocalFree.
PSECURITY_DESCRIPTOR ownerOnlyDirectoryDescriptor();

}  // namespace ostra::logutil

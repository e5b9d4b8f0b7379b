# Cross toolchain for the Windows build: x86_64-w64-mingw32 with POSIX
# threads (std::thread, std::mutex), everything linked statically so that the
# executables run alone, with no DLL of the toolchain beside them.
#
# OSTRA_WINDOWS_DEPS names the prefix made by scripts/windows/build-deps.sh
# (OpenSSL, libcurl, GoogleTest and the header-only libraries); only that
# prefix and the mingw sysroot are searched for libraries and headers, never
# the host's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OSTRA_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OSTRA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OSTRA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${OSTRA_MINGW_TRIPLE}-windres)

set(OSTRA_WINDOWS_DEPS "$ENV{OSTRA_WINDOWS_DEPS}" CACHE PATH "Prefix of the cross-built dependencies")
set(CMAKE_FIND_ROOT_PATH /usr/${OSTRA_MINGW_TRIPLE} ${OSTRA_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -static: libstdc++, libgcc and winpthread go into each executable.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Windows 10 and later: the APIs the layers use exist there.
# -fno-ipa-ra: GCC otherwise lets a caller keep values in registers that its
# own copy of an inline or template callee leaves alone, but the linker
# keeps one COMDAT copy per function, possibly another file's copy that does
# use those registers (seen: Errorf's second argument lost in
# MakeFmtArg<std::string> at -O2, a null dereference).
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DWIN32_LEAN_AND_MEAN -DNOMINMAX -fno-ipa-ra")
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT}")

#!/usr/bin/env bash
# Builds what compiles for Windows so far into build-windows/: the
# cross-built libraries first (scripts/windows/build-deps.sh, cached), then
# the project with the mingw-w64 toolchain. The test executables it makes
# are listed in build-windows/windows-tests.txt.
set -euo pipefail
cd "$(dirname "$0")/../.."

deps=$(./scripts/windows/build-deps.sh | tail -1)
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
cmake -S . -B build-windows -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DOSTRA_WINDOWS_DEPS="$deps" >/dev/null
nice cmake --build build-windows -j "${OSTRA_JOBS:-2}"

#!/usr/bin/env bash
# Builds and runs every test: the normal build, then ASan+UBSan and TSan
# builds, then the Windows build (cross-built with mingw-w64) whose tests run
# under Wine. OSTRA_TEST_BUILDS limits the builds (e.g. "build" for a quick
# run; "build-windows" is the Windows stage).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# ccache (when installed) keys on paths relative to the checkout, so another
# clone of the same sources reuses the compiled objects.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
builds=${OSTRA_TEST_BUILDS:-"build build-asan build-tsan build-windows"}
status=0
for b in $builds; do
  case "$b" in
    build) flags=() ;;
    build-asan) flags=(-DOSTRA_SANITIZE=address) ;;
    build-tsan) flags=(-DOSTRA_SANITIZE=thread) ;;
    build-windows)
      # The cross-built libraries come from a cache outside the checkout
      # (built once, about 8 minutes on 2 cores); the tests run under Wine
      # in a prefix of their own.
      echo "== build-windows: cross-build"
      if ! ./scripts/windows/build.sh; then
        status=1
        continue
      fi
      echo "== build-windows: tests under Wine"
      ./scripts/windows/test-wine.sh || status=1
      continue
      ;;
    *) echo "unknown build $b" >&2; exit 2 ;;
  esac
  echo "== $b: configure and build"
  cmake -S . -B "$b" -G Ninja "${flags[@]}" >/dev/null
  cmake --build "$b" -j "$jobs"
  echo "== $b: tests"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/sanitizers/tsan.supp"
  if ! ctest --test-dir "$b" --output-on-failure -j "$jobs" --timeout 600; then
    status=1
  fi
done
# Fuzz smoke: every fuzz target for a few seconds (OSTRA_FUZZ_SECONDS, 0 skips).
fuzz_seconds=${OSTRA_FUZZ_SECONDS:-10}
if [ "$fuzz_seconds" -gt 0 ]; then
  echo "== fuzz smoke (${fuzz_seconds}s per target)"
  FUZZ_SECONDS=$fuzz_seconds ./scripts/fuzz.sh || status=1
fi
exit $status

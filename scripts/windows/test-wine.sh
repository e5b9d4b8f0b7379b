#!/usr/bin/env bash
# Runs every Windows unit test executable of build-windows/ under Wine.
# Each run has its own temporary WINEPREFIX, HOME and TEMP, so it writes
# nothing outside them; any failing executable fails the stage.
set -euo pipefail
cd "$(dirname "$0")/../.."

list=build-windows/windows-tests.txt
[ -f "$list" ] || { echo "test-wine: $list is missing; run make windows" >&2; exit 1; }
command -v wine >/dev/null || { echo "test-wine: wine is missing; run scripts/install-deps.sh" >&2; exit 1; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/ostra-wine.XXXXXX")
cleanup() {
  # The prefix's wineserver outlives the programs; end it before removing its folder.
  WINEPREFIX=$tmp/prefix wineserver -k 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/home" "$tmp/temp" "$tmp/xdg"

export WINEPREFIX=$tmp/prefix HOME=$tmp/home TMPDIR=$tmp/temp XDG_RUNTIME_DIR=$tmp/xdg
export WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
# Windows sees the temporary folders through Wine's Z: drive.
export TEMP="Z:${tmp//\//\\}\\temp" TMP="Z:${tmp//\//\\}\\temp"
export OSTRA_SOURCE_DIR="Z:${PWD//\//\\}" OSTRA_BUILD_DIR="Z:${PWD//\//\\}\\build-windows"

start=$(date +%s)
timeout 300 wineboot -i >"$tmp/wineboot.log" 2>&1 || { cat "$tmp/wineboot.log" >&2; echo "test-wine: wineboot failed" >&2; exit 1; }
echo "test-wine: prefix ready in $(($(date +%s) - start)) s"

# Tests known not to finish under Wine (scripts/windows/wine-skips.txt).
skips=$(grep -v '^#' scripts/windows/wine-skips.txt | grep . | paste -sd: -)
filter=${skips:+--gtest_filter=-$skips}

failed=()
while IFS= read -r exe; do
  [ -n "$exe" ] || continue
  name=$(basename "$exe" .exe)
  echo "test-wine: $name"
  rc=0
  timeout 600 wine "$exe" --gtest_brief=1 $filter >"$tmp/$name.log" 2>&1 </dev/null || rc=$?
  if [ "$rc" != 0 ]; then
    cat "$tmp/$name.log" >&2
    if [ "$rc" = 124 ]; then
      echo "test-wine: $name did not finish within 600 s" >&2
      # Whatever the killed program left in the prefix's server goes with
      # it, so that the next executable starts clean.
      wineserver -k 2>/dev/null || true
      timeout 300 wineboot -i >>"$tmp/wineboot.log" 2>&1 || true
    fi
    failed+=("$name")
  else
    grep -E "^\[  PASSED|DISABLED" "$tmp/$name.log" || true
  fi
done <"$list"

echo "test-wine: done in $(($(date +%s) - start)) s"
if ((${#failed[@]})); then
  echo "test-wine: FAILED: ${failed[*]}" >&2
  exit 1
fi

#!/usr/bin/env bash
# Runs the demo's transparent part and checks what it promises, then a run
# whose TUN service fails (everything stopped, the failed step named, status
# 1), then the runs without root (the transparent part says why it skips; the
# whole demo still ends with status 0 after its SSH part).
#
#   tests/demo/demo_test.sh BUILD_DIR        # root; exit 77 (skipped) otherwise
set -uo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
demo=$src/scripts/demo/transparent.sh
[ "$(id -u)" = 0 ] || { echo "needs root: the demo makes a network namespace and the TUN interface"; exit 77; }

tmp=$(mktemp -d /tmp/ostralink-demo-test-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"
failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}
contains() { grep -qF -- "$2" "$1"; }
occurs() { [ "$(grep -cF -- "$2" "$1")" = "$3" ]; }
occurs_re() { [ "$(grep -cE -- "$2" "$1")" = "$3" ]; }
is_png() { [ "$(head -c 8 "$1" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ]; }
# cleaned_up OUTPUT: the run's namespace is gone, and so is every process
# the run named (a number the system gave to a new process since is not one:
# each of the run's processes names its work folder or browser profile).
cleaned_up() {
  local ns pid
  ns=$(sed -n 's/.*network namespace of its own (\(ostralink-demo-[0-9]*\)).*/\1/p' "$1" | head -n 1)
  [ -n "$ns" ] || { echo "no namespace named in the output"; return 1; }
  if ip netns list | grep -qw -- "$ns"; then echo "namespace $ns still exists"; return 1; fi
  for pid in $(sed -n 's/.*(pid \([0-9]*\)).*/\1/p' "$1" | sort -u); do
    if tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -qE 'ostralink-(transparent|demo-chromium)-'; then
      echo "process $pid still runs: $(tr '\0' ' ' <"/proc/$pid/cmdline")"
      return 1
    fi
  done
}

echo "== the transparent part"
out=$tmp/run.out
OSTRA_DEMO_ARTIFACTS=$tmp/artifacts "$demo" "$build" >"$out" 2>&1
status=$?
sed 's/\x1b\[[0-9;]*m//g' "$out" >"$out.plain" && mv "$out.plain" "$out"
check "exit status 0 (was $status)" [ "$status" = 0 ]
check "it says the namespace was removed" grep -qE "^ +namespace ostralink-demo-[0-9]+ removed, no process was left in it" "$out"
check "curl printed the internal page three times" occurs "$out" "| You reached it with no proxy settings." 3
check "the upper-case service answered nobody" contains "$out" "| HELLO FROM NOBODY"
check "root's connections went through root's proxy" occurs "$out" "carried by root's TCP proxy" 2
check "nobody's connections went through nobody's proxy" occurs "$out" "carried by nobody's TCP proxy" 2
check "the proxy's confirmation page asked" contains "$out" 'asks: "Configure OstraLink with https://127.0.0.1:9443?"'
check "Confirm registered the broker" contains "$out" "| Current registration: \"https://127.0.0.1:9443\""
check "one sign-in per user" contains "$out" "the relay counted 2 sign-ins"
check "the download crossed relay drops intact" grep -qE "^ +sha256 at the server ([0-9a-f]{16}), received \1: identical" "$out"
check "the confirmation page's screenshot" is_png "$tmp/artifacts/registration-confirmation.png"
check "the sign-in page's screenshot" is_png "$tmp/artifacts/relay-sign-in.png"
check "the TUN service and both proxies ended with status 0 on SIGTERM" occurs_re "$out" \
  "stopped ostralink-(tun|tcp-root|tcp-nobody) \(pid [0-9]+\), exit status 0" 3
check "the namespace and every process are gone" cleaned_up "$out"
[ "$status" = 0 ] || cat "$out"

echo "== a failed step: the TUN service cannot start"
# A build folder whose ostralink fails at once; the tools are the real ones.
fake=$tmp/fake-build
mkdir -p "$fake/cmd/ostralink" "$fake/tools/devrelay" "$fake/tools/devbroker"
printf '#!/bin/sh\necho "cannot create the interface" >&2\nexit 1\n' >"$fake/cmd/ostralink/ostralink"
chmod 755 "$fake/cmd/ostralink/ostralink"
ln -s "$build/tools/devrelay/devrelay" "$fake/tools/devrelay/devrelay"
ln -s "$build/tools/devbroker/devbroker" "$fake/tools/devbroker/devbroker"
out=$tmp/fail.out
OSTRA_DEMO_ARTIFACTS=$tmp/fail-artifacts "$demo" "$fake" >"$out" 2>&1
status=$?
sed -i 's/\x1b\[[0-9;]*m//g' "$out"
check "exit status 1 (was $status)" [ "$status" = 1 ]
check "the failed step and its cause are named" grep -qE '^FAILED in step "TUN service": ostralink-tun \(pid [0-9]+\) ended unexpectedly with status 1: cannot create the interface' "$out"
check "what had started was stopped" grep -qE "stopped (relay|broker|services) \(pid [0-9]+\), exit status 0" "$out"
check "the logs were kept" contains "$tmp/fail-artifacts/logs/ostralink-tun.out" "cannot create the interface"
check "the namespace and every process are gone" cleaned_up "$out"
[ "$status" = 1 ] || cat "$out"

echo "== without root"
out=$tmp/nobody.out
setpriv --reuid=65534 --regid=65534 --clear-groups -- "$demo" "$build" >"$out" 2>&1
status=$?
check "the transparent part skips (status 77, was $status)" [ "$status" = 77 ]
check "it says why" contains "$out" "It needs root"
out=$tmp/demo.out
(cd "$tmp" && env HOME="$tmp" OSTRA_DEMO_BUILD="$build" setpriv --reuid=65534 --regid=65534 --clear-groups -- \
  "$src/scripts/demo.sh") >"$out" 2>&1
status=$?
sed -i 's/\x1b\[[0-9;]*m//g' "$out"
check "the whole demo ends with status 0 (was $status)" [ "$status" = 0 ]
check "after its SSH part" grep -qE "^sha256 expected ([0-9a-f]{16}), received \1: identical" "$out"
check "and says why it skips the transparent part" contains "$out" "It needs root"
[ "$status" = 0 ] || cat "$out"

[ "$failures" = 0 ] || { echo "$failures check(s) failed"; exit 1; }

#!/usr/bin/env bash
# Builds the Debian package with CPack, installs it with dpkg, checks what it
# installed (executable, units that systemd accepts, manual page, README) and
# purges it, checking that nothing of it is left. Root only: exits 77 (skip)
# otherwise, and also when an ostralink package is already installed, so a
# real installation is never touched.
# usage: package_test.sh <build directory>
set -euo pipefail
build=$(cd "$1" && pwd)
fail() { echo "package test: $*" >&2; exit 1; }
if [ "$(id -u)" != 0 ]; then echo "package test: needs root (dpkg -i)"; exit 77; fi
if dpkg-query -W -f='${Status}' ostralink 2>/dev/null | grep -q "installed"; then
  echo "package test: an ostralink package is already installed; not touching it"; exit 77
fi

cmake --build "$build" --target ostralink ostra_manpage >/dev/null
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >/dev/null) || fail "cpack failed"
deb=$(ls "$build"/packages/ostralink_*.deb) || fail "no package was made"
echo "package: $deb ($(stat -c %s "$deb") bytes)"

files=$(dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|' | grep -v '/$')
expected="/usr/bin/ostralink
/usr/lib/systemd/system/oltun.service
/usr/lib/systemd/user/oltcp.service
/usr/share/doc/ostralink/README.md
/usr/share/man/man1/ostralink.1.gz"
[ "$(echo "$files" | sort)" = "$(echo "$expected" | sort)" ] || fail "package holds: $files"

purge() { dpkg -P ostralink >/dev/null 2>&1 || true; }
trap purge EXIT
dpkg -i "$deb" >/dev/null || fail "dpkg -i failed"
[ "$(/usr/bin/ostralink -v)" = "ostralink version 2.0.9 [4c7e19a2]" ] || /usr/bin/ostralink -v >&2 || true
/usr/bin/ostralink -v | grep -q "2.0.9" || fail "the installed executable does not run"
for unit in /usr/lib/systemd/system/oltun.service /usr/lib/systemd/user/oltcp.service; do
  [ -f "$unit" ] || fail "$unit is missing"
  out=$(systemd-analyze verify --man=no "$unit" 2>&1) || fail "systemd-analyze verify $unit: $out"
  [ -z "$out" ] || fail "systemd-analyze verify $unit: $out"
done
zcat /usr/share/man/man1/ostralink.1.gz | grep -q "svcinstall" || fail "the manual page is wrong"

dpkg -P ostralink >/dev/null || fail "dpkg -P failed"
trap - EXIT
if dpkg-query -W -f='${Status}' ostralink 2>/dev/null | grep -q "installed"; then fail "still installed"; fi
for f in $expected /usr/share/doc/ostralink; do
  [ ! -e "$f" ] || fail "$f was left behind"
done
ls /var/lib/dpkg/info/ostralink.* >/dev/null 2>&1 && fail "dpkg bookkeeping was left behind"
echo "package test: installed, checked and removed"

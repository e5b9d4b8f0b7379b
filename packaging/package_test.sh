#!/usr/bin/env bash
# Builds the Debian package with CPack, installs it with dpkg, checks what it
# installed (a stripped executable, units that systemd accepts, manual page,
# README), what its maintainer scripts do (an upgrade restarts the TUN
# service; a removal without a running systemd leaves no enable links) and
# purges it, checking that nothing of it is left, its logs included. Root only: exits 77 (skip)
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

# The executable is shipped without its symbol table.
work=$(mktemp -d)
logs_saved=""
cleanup() {
  dpkg -P ostralink >/dev/null 2>&1 || true
  for l in ${links:-}; do if [ -L "$l" ]; then rm -f "$l"; fi; done
  if [ -n "$logs_saved" ]; then rm -rf /var/log/ostralink; mv "$logs_saved" /var/log/ostralink; fi
  rm -rf "$work"
}
trap cleanup EXIT
dpkg-deb -x "$deb" "$work/root"
if readelf -S "$work/root/usr/bin/ostralink" | grep -q '\.symtab'; then fail "the executable is not stripped"; fi
zcat "$work/root/usr/share/man/man1/ostralink.1.gz" | grep -q '/usr/lib/systemd/system/oltun.service' ||
  fail "the manual page does not name /usr/lib/systemd/system"

# An upgrade restarts a running TUN service: the postinst runs against a
# stand-in systemctl, with a private /run that says systemd is running.
dpkg-deb -e "$deb" "$work/control"
mkdir -p "$work/bin"
cat > "$work/bin/systemctl" <<STUB
#!/bin/sh
echo "\$*" >> "$work/systemctl.log" || { echo "stand-in systemctl: cannot record" >&2; exit 99; }
STUB
chmod 0755 "$work/bin/systemctl"
unshare -m --propagation private sh -c \
  "mount -t tmpfs none /run && mkdir -p /run/systemd/system && PATH='$work/bin':\$PATH sh '$work/control/postinst' configure 2.0.8" ||
  fail "postinst of an upgrade failed"
grep -qx "try-restart oltun.service" "$work/systemctl.log" || fail "an upgrade does not restart oltun: $(cat "$work/systemctl.log")"
rm -f "$work/systemctl.log"
unshare -m --propagation private sh -c \
  "mount -t tmpfs none /run && mkdir -p /run/systemd/system && PATH='$work/bin':\$PATH sh '$work/control/postinst' configure" ||
  fail "postinst of a first installation failed"
if grep -q "restart" "$work/systemctl.log"; then fail "a first installation restarts oltun"; fi

# Logs of an earlier installation on this machine are kept aside and put back.
if [ -e /var/log/ostralink ]; then logs_saved=$(mktemp -d /var/log/ostralink.pkgtest.XXXXXX); rmdir "$logs_saved"; mv /var/log/ostralink "$logs_saved"; fi
dpkg -i "$deb" >/dev/null || fail "dpkg -i failed"
[ "$(/usr/bin/ostralink -v)" = "ostralink version 2.0.9 [4c7e19a2]" ] || /usr/bin/ostralink -v >&2 || true
/usr/bin/ostralink -v | grep -q "2.0.9" || fail "the installed executable does not run"
for unit in /usr/lib/systemd/system/oltun.service /usr/lib/systemd/user/oltcp.service; do
  [ -f "$unit" ] || fail "$unit is missing"
  out=$(systemd-analyze verify --man=no "$unit" 2>&1) || fail "systemd-analyze verify $unit: $out"
  [ -z "$out" ] || fail "systemd-analyze verify $unit: $out"
done
zcat /usr/share/man/man1/ostralink.1.gz | grep -q "svcinstall" || fail "the manual page is wrong"

# Enabled as "systemctl enable" would, then removed while no systemd runs (a
# private /run without /run/systemd/system): the enable links go too.
links="/etc/systemd/system/multi-user.target.wants/oltun.service /etc/systemd/user/default.target.wants/oltcp.service"
for l in $links; do
  [ ! -e "$l" ] && [ ! -L "$l" ] || fail "$l exists before the test"
  mkdir -p "$(dirname "$l")"
done
ln -s /usr/lib/systemd/system/oltun.service /etc/systemd/system/multi-user.target.wants/oltun.service
ln -s /usr/lib/systemd/user/oltcp.service /etc/systemd/user/default.target.wants/oltcp.service
unshare -m --propagation private sh -c "mount -t tmpfs none /run && dpkg -r ostralink >/dev/null" || fail "dpkg -r failed"
for l in $links; do
  if [ -L "$l" ]; then rm -f "$l"; fail "removal left the enable link $l"; fi
done

mkdir -p /var/log/ostralink && echo "a log line" > /var/log/ostralink/ostralink.log
dpkg -P ostralink >/dev/null || fail "dpkg -P failed"
[ ! -e /var/log/ostralink ] || fail "purge left /var/log/ostralink"
if dpkg-query -W -f='${Status}' ostralink 2>/dev/null | grep -q "installed"; then fail "still installed"; fi
for f in $expected /usr/share/doc/ostralink; do
  [ ! -e "$f" ] || fail "$f was left behind"
done
ls /var/lib/dpkg/info/ostralink.* >/dev/null 2>&1 && fail "dpkg bookkeeping was left behind"
cleanup
trap - EXIT
echo "package test: installed, checked and removed"

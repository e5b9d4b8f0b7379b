#!/usr/bin/env bash
# Cross-builds the libraries of the Windows build once and prints the prefix
# that holds them (the last line of standard output):
#   - OpenSSL and libcurl from Debian's source packages, versions pinned and
#     the .dsc and upstream tarball checked against the SHA-256 sums below;
#   - GoogleTest from /usr/src/googletest (Debian's googletest sources);
#   - the headers of fmt, nlohmann/json and cpp-httplib, used header-only.
#
# The prefix lives in a cache folder outside the checkout that survives
# between runs: /var/cache/ostralink/windows-deps/<key> (or
# $XDG_CACHE_HOME/ostralink/windows-deps/<key> when /var/cache is not
# writable; OSTRA_WINDOWS_DEPS_CACHE overrides both). The key comes from the
# pinned versions, the compiler's version and this script's own hash, so a
# change to any of them builds a fresh prefix. A present prefix is reused; an
# absent one is built in a temporary folder and moved into place whole, under
# a lock, so concurrent runs never see half a build.
set -euo pipefail

OPENSSL_VERSION=3.0.20-1~deb12u2
OPENSSL_DSC_SHA256=a614474a2773c23b10c0d65f4eccbcf93fdac4749afb7c26d76e1b0340154d3d
OPENSSL_ORIG=openssl_3.0.20.orig.tar.gz
OPENSSL_ORIG_SHA256=c80a01dfc70ece4dc21168932c37739042d404d46ccc81a5986dd75314ecda6f

CURL_VERSION=7.88.1-10+deb12u15
CURL_DSC_SHA256=2744f12e3aef161c0361743fa1b318296b122e566e47f381e4a63320fbcc23f4
CURL_ORIG=curl_7.88.1.orig.tar.gz
CURL_ORIG_SHA256=cdb38b72e36bc5d33d5b8810f8018ece1baa29a8f215b4495e495ded82bbf3c7

TRIPLE=x86_64-w64-mingw32
CC_CROSS=${TRIPLE}-gcc-posix
CXX_CROSS=${TRIPLE}-g++-posix
JOBS=${OSTRA_WINDOWS_DEPS_JOBS:-2}

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

log() { echo "build-deps: $*" >&2; }
die() { log "$*"; exit 1; }

command -v "$CXX_CROSS" >/dev/null || die "$CXX_CROSS is missing; run scripts/install-deps.sh"
[ -d /usr/src/googletest ] || die "/usr/src/googletest is missing; run scripts/install-deps.sh"

# The contents only (never the paths), so that every clone of the tree
# shares one cache.
self_hash=$(cat "$here/build-deps.sh" "$root/cmake/mingw-w64-x86_64.cmake" | sha256sum | cut -c1-16)
compiler=$("$CXX_CROSS" -dumpfullversion)
key=$(printf '%s\n' "$OPENSSL_VERSION" "$CURL_VERSION" "$compiler" "$self_hash" | sha256sum | cut -c1-16)

if [ -n "${OSTRA_WINDOWS_DEPS_CACHE:-}" ]; then
  cache=$OSTRA_WINDOWS_DEPS_CACHE
elif mkdir -p /var/cache/ostralink/windows-deps 2>/dev/null && [ -w /var/cache/ostralink/windows-deps ]; then
  cache=/var/cache/ostralink/windows-deps
else
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/ostralink/windows-deps
fi
mkdir -p "$cache"
prefix=$cache/$key

if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

# One builder at a time per cache; a second run waits and then reuses.
exec 9>"$cache/.lock"
flock -w 3600 9 || die "timed out waiting for another build of $cache"
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

start=$(date +%s)
work=$(mktemp -d "$cache/.build-$key.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage=$work/prefix
mkdir -p "$stage/include" "$stage/lib"

# fetch_source <package> <version> <dsc sha256> <orig name> <orig sha256>:
# downloads and unpacks one Debian source package into $work/src/<package>
# after checking the pinned sums (dpkg-source then checks the .dsc's own sums
# of every file it names, including Debian's patches).
fetch_source() {
  local pkg=$1 version=$2 dsc_sum=$3 orig=$4 orig_sum=$5
  local dir=$work/dl-$pkg
  mkdir -p "$dir"
  (cd "$dir" && apt-get source --download-only -qq "$pkg=$version" >&2) ||
    die "apt-get source $pkg=$version failed (is a deb-src entry configured? run scripts/install-deps.sh)"
  local dsc=$dir/${pkg}_${version#*:}.dsc
  echo "$dsc_sum  $dsc" | sha256sum -c --quiet - >&2 || die "checksum mismatch: $dsc"
  echo "$orig_sum  $dir/$orig" | sha256sum -c --quiet - >&2 || die "checksum mismatch: $dir/$orig"
  dpkg-source -q --require-strong-checksums -x "$dsc" "$work/src/$pkg" >"$work/unpack-$pkg.log" 2>&1 || die "unpacking $dsc failed"
}

mkdir -p "$work/src"
log "fetching sources into $work"
fetch_source openssl "$OPENSSL_VERSION" "$OPENSSL_DSC_SHA256" "$OPENSSL_ORIG" "$OPENSSL_ORIG_SHA256"
fetch_source curl "$CURL_VERSION" "$CURL_DSC_SHA256" "$CURL_ORIG" "$CURL_ORIG_SHA256"

log "building OpenSSL $OPENSSL_VERSION"
(
  cd "$work/src/openssl"
  # The library is linked statically and takes its roots from the Windows
  # certificate store, so it never loads a configuration file, engine or
  # module from disk (no-autoload-config, no-dso), and the folder it would
  # name for them lies where only administrators can write: any user can
  # create a folder such as C:\var on Windows.
  ./Configure mingw64 --cross-compile-prefix="$TRIPLE-" CC=gcc-posix CXX=g++-posix \
    no-shared no-tests no-autoload-config no-dso \
    --prefix="$stage" --libdir=lib --openssldir="C:/Program Files/Common Files/ostralink/ssl"
  nice make -j"$JOBS" build_libs
  make install_dev
) >"$work/openssl.log" 2>&1 || { tail -40 "$work/openssl.log" >&2; die "OpenSSL build failed"; }

log "building libcurl $CURL_VERSION"
(
  cd "$work/src/curl"
  # Debian's patches may touch the autotools inputs; the upstream configure
  # script stays valid for them, so keep make from regenerating it.
  touch aclocal.m4 configure Makefile.in */Makefile.in */*/Makefile.in 2>/dev/null || true
  ./configure --host="$TRIPLE" CC="$CC_CROSS" \
    CPPFLAGS="-I$stage/include" LDFLAGS="-L$stage/lib" \
    LIBS="-lws2_32 -lcrypt32 -lbcrypt -ladvapi32 -luser32" \
    --prefix="$stage" --disable-shared --enable-static --with-openssl="$stage" \
    --without-zlib --without-brotli --without-zstd --without-libpsl --without-libidn2 \
    --without-nghttp2 --without-libssh2 --without-librtmp --without-ca-bundle --without-ca-path \
    --disable-ldap --disable-ldaps --disable-manual --disable-rtsp --disable-dict --disable-telnet \
    --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp --disable-gopher \
    --disable-mqtt
  nice make -j"$JOBS" -C lib
  make -C lib install
  make -C include install
) >"$work/curl.log" 2>&1 || { tail -40 "$work/curl.log" >&2; die "libcurl build failed"; }

log "building GoogleTest"
(
  cmake -S /usr/src/googletest -B "$work/gtest" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  nice cmake --build "$work/gtest" -j"$JOBS"
  cmake --install "$work/gtest"
) >"$work/gtest.log" 2>&1 || { tail -40 "$work/gtest.log" >&2; die "GoogleTest build failed"; }

# Header-only libraries: only their headers, so that the cross build never
# sees the host's /usr/include.
cp -r /usr/include/fmt /usr/include/nlohmann "$stage/include/"
cp /usr/include/httplib.h "$stage/include/"

printf 'openssl %s\ncurl %s\ncompiler %s\nbuilt in %ss\n' \
  "$OPENSSL_VERSION" "$CURL_VERSION" "$compiler" "$(($(date +%s) - start))" >"$stage/.complete"
rm -rf "$prefix"
mv "$stage" "$prefix"
log "built $prefix in $(($(date +%s) - start)) s"
echo "$prefix"

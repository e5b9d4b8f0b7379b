#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the demo need.
# Idempotent; run as root on Debian 12.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git
  libssl-dev openssl ca-certificates libcurl4-openssl-dev zlib1g-dev
  libcpp-httplib-dev nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev
  openssh-server openssh-client stunnel4 procps iproute2 python3 curl ccache
  tcpdump tshark
  sshuttle iptables
  chromium
  g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64
  dpkg-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The Windows build cross-compiles OpenSSL and libcurl from Debian's source
# packages (scripts/windows/build-deps.sh): add a deb-src entry beside the
# existing binary one, once.
sources=/etc/apt/sources.list.d/debian.sources
src_sources=/etc/apt/sources.list.d/debian-src.sources
need_update=0
if [ -f "$sources" ] && [ ! -f "$src_sources" ] && [ "$(id -u)" = 0 ]; then
  sed 's/^Types: deb$/Types: deb-src/' "$sources" >"$src_sources.tmp"
  mv "$src_sources.tmp" "$src_sources"
  need_update=1
fi

if ((${#missing[@]})); then
  if [ "$(id -u)" != 0 ]; then
    echo "install-deps: missing packages ${missing[*]}; run as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  need_update=0
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if ((need_update)); then
  apt-get update -qq
fi

# The real-browser tests drive headless Chromium with playwright-core (Node.js;
# Debian's when the machine has none of its own).
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nodejs npm
fi
if [ ! -d "$(dirname "$0")/../tests/browser/node_modules/playwright-core" ]; then
  (cd "$(dirname "$0")/../tests/browser" && npm ci --no-audit --no-fund)
fi

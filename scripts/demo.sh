#!/usr/bin/env bash
# The demo: for now, show the program's help and version.
set -euo pipefail
cd "$(dirname "$0")/.."
./build/cmd/ostralink/ostralink -v
./build/cmd/ostralink/ostralink -h || true

#!/usr/bin/env bash
# Transparent-path benchmark, one command (root: it makes a network namespace
# and the TUN adapter): set-up time, connections per second, and throughput
# against SSH mode on the same relay and target and against sshuttle (run
# through an sshd of its own) to the same target.
#
#   sudo scripts/bench-transparent.sh                 # 256 MiB, 200 set-ups
#   BENCH_MIB=64 BENCH_SETUPS=50 scripts/bench-transparent.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${OSTRA_BENCH_BUILD:-build}
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target ostralink devrelay transparent_bench >/dev/null
exec "$build/bench/transparent/transparent_bench" --ostralink "$build/cmd/ostralink/ostralink" \
  --devrelay "$build/tools/devrelay/devrelay" --mib "${BENCH_MIB:-256}" --setups "${BENCH_SETUPS:-200}"

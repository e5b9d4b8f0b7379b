#!/usr/bin/env bash
# TCP proxy benchmark, one command: set-up time with a cached login, throughput
# against SSH mode on the same path, memory per idle proxied connection.
#
#   scripts/bench-tcpproxy.sh                      # 256 MiB, 200 set-ups, 1,000 idle
#   BENCH_MIB=64 BENCH_IDLE=200 scripts/bench-tcpproxy.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${OSTRA_BENCH_BUILD:-build}
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target ostralink devrelay tcpproxy_bench >/dev/null
ulimit -n "$(ulimit -Hn)"
exec "$build/bench/tcpproxy/tcpproxy_bench" --ostralink "$build/cmd/ostralink/ostralink" \
  --devrelay "$build/tools/devrelay/devrelay" --mib "${BENCH_MIB:-256}" --setups "${BENCH_SETUPS:-200}" \
  --idle "${BENCH_IDLE:-1000}"

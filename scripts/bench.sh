#!/usr/bin/env bash
# Every benchmark, one after another (`make bench`): the tunnel against a TLS
# baseline, the TCP proxy against SSH mode, the transparent path (root), idle
# connections on the event loop, local RPC, and the token store.
# Each prints its own figures; timings are never asserted.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${OSTRA_BENCH_BUILD:-build}
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target ostralink devrelay tunnel_bench tunnel_target tcpproxy_bench transparent_bench rpc_bench storage_bench engine_bench >/dev/null
echo "== tunnel";    OSTRA_BENCH_BUILD=$build ./scripts/bench-tunnel.sh
echo "== TCP proxy"; OSTRA_BENCH_BUILD=$build ./scripts/bench-tcpproxy.sh
if [ "$(id -u)" = 0 ]; then echo "== transparent path"; OSTRA_BENCH_BUILD=$build ./scripts/bench-transparent.sh; fi
echo "== idle connections on the event loop"; "$build/bench/engine/engine_bench" --n 1000,10000
echo "== local RPC"; "$build/bench/rpc/rpc_bench"
echo "== store";     "$build/bench/storage/storage_bench"

#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer + ASan + UBSan) and runs each
# for FUZZ_SECONDS (default 60). New crashes are saved under build-fuzz/crashes/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DOSTRA_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=$(cmake --build build-fuzz --target help | sed -n 's/^\(fuzz_[a-z0-9_]*\): .*/\1/p' | grep -v replay || true)
cmake --build build-fuzz -j "$(nproc)" --target $targets
mkdir -p build-fuzz/crashes build-fuzz/work
status=0
for t in $targets; do
  name=${t#fuzz_}
  corpus=fuzz/corpus/$name
  work=build-fuzz/work/$name
  mkdir -p "$work"
  dict=()
  [ -f "fuzz/dict/$name.dict" ] && dict=(-dict="fuzz/dict/$name.dict")
  echo "== $t for ${seconds}s"
  if ! ./build-fuzz/fuzz/$t "$work" "$corpus" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="build-fuzz/crashes/$name-" -print_final_stats=1 2>"build-fuzz/$name.log"; then
    echo "!! $t found a fault; see build-fuzz/$name.log and build-fuzz/crashes/"
    tail -40 "build-fuzz/$name.log"
    status=1
  fi
  grep -E "stat::number_of_executed_units|stat::average_exec_per_sec|cov: " "build-fuzz/$name.log" | tail -3 || true
done
exit $status

#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer + ASan + UBSan) and runs each
# for FUZZ_SECONDS (default 60), FUZZ_JOBS targets at a time (default: the
# number of CPUs). FUZZ_TARGETS limits the run to some targets (names without
# "fuzz_"). New crashes are saved under build-fuzz/crashes/; each target's log
# is build-fuzz/<name>.log, and build-fuzz/summary.txt gets one line per target
# (executions, exec/s, coverage, features, peak memory, outcome).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-$(nproc)}
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DOSTRA_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=$(cmake --build build-fuzz --target help | sed -n 's/^\(fuzz_[a-z0-9_]*\): .*/\1/p' | grep -v replay || true)
if [ -n "${FUZZ_TARGETS:-}" ]; then
  targets=$(for n in $FUZZ_TARGETS; do echo "fuzz_$n"; done)
fi
cmake --build build-fuzz -j "$(nproc)" --target $targets
mkdir -p build-fuzz/crashes build-fuzz/work

# run_one fuzzes one target and writes its summary line to build-fuzz/<name>.summary.
run_one() {
  local name=$1 outcome=ok
  local corpus=fuzz/corpus/$name work=build-fuzz/work/$name log=build-fuzz/$name.log
  mkdir -p "$work"
  local dict=()
  [ -f "fuzz/dict/$name.dict" ] && dict=(-dict="fuzz/dict/$name.dict")
  # The tunnel target starts threads and fills per-thread caches, so no run
  # frees all it allocated; libFuzzer would then run every input a second
  # time with a scan of the whole heap for leaks (three quarters of the time).
  # Its leaks are still found: the sanitizer checks the heap when the run ends.
  local leaks=()
  [ "$name" = tunnel ] && leaks=(-detect_leaks=0)
  # -timeout: one input running longer is reported as a hang; the tunnel
  # target bounds its own waits to well under it.
  if ! "./build-fuzz/fuzz/fuzz_$name" "$work" "$corpus" "${dict[@]}" "${leaks[@]}" -max_total_time="$seconds" -timeout=30 \
      -rss_limit_mb=2048 -artifact_prefix="build-fuzz/crashes/$name-" -print_final_stats=1 >"$log" 2>&1; then
    outcome=FAULT
  fi
  local runs rate cov ft rss
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  printf '%-18s %5ss  runs %-10s exec/s %-8s cov %-6s ft %-7s rss %sMB  %s\n' "$name" "$seconds" "${runs:-?}" \
    "${rate:-?}" "${cov:-?}" "${ft:-?}" "${rss:-?}" "$outcome" >"build-fuzz/$name.summary"
  cat "build-fuzz/$name.summary"
  if [ "$outcome" != ok ]; then
    echo "!! fuzz_$name found a fault; see $log and build-fuzz/crashes/"
    tail -40 "$log"
    return 1
  fi
}

echo "== fuzzing $(echo $targets | wc -w) targets for ${seconds}s each, $jobs at a time"
status=0
running=0
for t in $targets; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  run_one "${t#fuzz_}" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
for t in $targets; do cat "build-fuzz/${t#fuzz_}.summary"; done >build-fuzz/summary.txt
echo "== summary (build-fuzz/summary.txt)"
cat build-fuzz/summary.txt
exit $status

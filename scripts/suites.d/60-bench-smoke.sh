#!/usr/bin/env bash
# Builds the benchmarks in Release and runs every case once with the least
# work it can do, so they keep building and running. Figures from this stage
# mean nothing; scripts/bench.sh measures.
set -euo pipefail
cd "$(dirname "$0")/../.."
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
cmake --workflow --preset bench
for program in build/bench/bench/fake/ovk_bench_commands \
               build/bench/bench/bin/ovk_bench_compress \
               build/bench/bench/recorder/ovk_bench_recorder; do
  [ -x "$program" ] || continue
  t=$SECONDS
  log=$(mktemp)
  if ! "$program" --ovk_smoke --benchmark_repetitions=1 >"$log" 2>&1; then
    cat "$log"
    rm -f "$log"
    exit 1
  fi
  # A case that cannot run here (no perf rights, say) says why and is skipped.
  grep 'ERROR OCCURRED' "$log" || true
  rm -f "$log"
  echo "-- $(basename "$program"): every case once in $((SECONDS - t)) s"
done
# The flight recorder's cases once, short, where root may record.
if [ "$(id -u)" = 0 ] && perf record -a -o /dev/null -- true >/dev/null 2>&1; then
  t=$SECONDS
  log=$(mktemp)
  if ! python3 scripts/bench-flight.py build/bench --short >"$log" 2>&1; then
    cat "$log"
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
  echo "-- bench-flight.py: every case once in $((SECONDS - t)) s"
  t=$SECONDS
  log=$(mktemp)
  if ! python3 scripts/bench-span.py build/bench --short >"$log" 2>&1; then
    cat "$log"
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
  echo "-- bench-span.py: every case once in $((SECONDS - t)) s"
fi

#!/usr/bin/env bash
# Builds the benchmarks in Release and prints one table: what the library
# adds to launching, cancelling, packing and recording, each figure beside
# its baseline measured in the same run. Installs missing packages first.
#
#   bash scripts/bench.sh            the full run (a few minutes)
#   OVK_BENCH_REPETITIONS=N          repetitions of every case (default 5)
#
# Each program's own output and its JSON results stay in build/bench/results.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh >&2
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)} \
  cmake --workflow --preset bench >&2

results=build/bench/results
rm -rf "$results"
mkdir -p "$results"
repetitions=${OVK_BENCH_REPETITIONS:-5}
# The programs that launch a recorder sit in folders of their own beside
# their own wpr.exe: the fake one (fake/) or the real recorder (recorder/).
for program in build/bench/bench/fake/ovk_bench_commands \
               build/bench/bench/bin/ovk_bench_compress \
               build/bench/bench/recorder/ovk_bench_recorder; do
  [ -x "$program" ] || continue
  name=$(basename "$program")
  echo "bench: running $name" >&2
  t=$SECONDS
  "$program" --benchmark_repetitions="$repetitions" \
    --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true \
    --benchmark_out="$results/$name.json" --benchmark_out_format=json \
    >"$results/$name.txt" 2>&1 || {
    echo "bench: $name failed; its output:" >&2
    cat "$results/$name.txt" >&2
    exit 1
  }
  echo "bench: $name took $((SECONDS - t)) s" >&2
done
echo "nproc: $(nproc)"
python3 scripts/bench-table.py "$results"/*.json
# The flight recorder's figures (real perf as root): a table of their own.
if [ "$(id -u)" = 0 ]; then
  echo "bench: running the flight recorder's cases" >&2
  echo
  python3 scripts/bench-flight.py build/bench
  # Memory mode's span: the start's estimate against the report's.
  echo "bench: running the span's cases" >&2
  echo
  python3 scripts/bench-span.py build/bench
fi

#!/usr/bin/env bash
# Builds the fuzzers with clang (fuzz/CMakeLists.txt, a configure of its own)
# and runs each for OVK_FUZZ_SECONDS (30 by default), as many at once as there
# are cores, starting from the seed corpus in fuzz/corpus/<target>. Any finding
# (a broken rule, a sanitizer report, a leak, a hang, running out of memory)
# fails the stage; the input that caused it lands in build/fuzz/findings.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${OVK_FUZZ_SECONDS:-30}
build=build/fuzz
cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "$(nproc)"

mkdir -p "$build/findings" "$build/logs"
run_one() {
  local target=$1 name=${1#ovk_fuzz_}
  mkdir -p "$build/corpus/$name"
  # The first folder takes new inputs; the seeds in the repo stay as they are.
  if "$build/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$build/findings/$name-" -print_final_stats=1 \
      "$build/corpus/$name" "fuzz/corpus/$name" >"$build/logs/$name.log" 2>&1; then
    printf '%-28s ok: %s runs, %s inputs kept\n' "$target" \
      "$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$name.log")" \
      "$(find "$build/corpus/$name" -type f | wc -l)"
  else
    echo "$target FAILED; its log:"
    tail -n 60 "$build/logs/$name.log"
    return 1
  fi
}

mapfile -t targets < <(find "$build" -maxdepth 1 -type f -executable -name 'ovk_fuzz_*' \
  -printf '%f\n' | sort)
[ "${#targets[@]}" -gt 0 ] || { echo "no fuzz targets were built"; exit 1; }
failed=0
running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$(nproc)" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_one "$target" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"

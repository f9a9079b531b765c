#!/usr/bin/env bash
# From the end of a recording to the ZIP, beside one perf script pass over
# the same report: records SECONDS of the whole machine with the release
# build's ovk-capture (optionally on the first CORES CPUs only, through
# taskset), takes the time of each step from its progress lines, then times
# one single-threaded `perf script` over the report it made, on the same
# CPUs. Records: run it where nothing else records, as root.
#   bash scripts/bench-report.sh [SECONDS] [CORES] [EXTRA ovk-capture ARGUMENTS...]
set -euo pipefail
seconds=${1:-30}
cores=${2:-all}
shift $(( $# > 2 ? 2 : $# ))
root=$(cd "$(dirname "$0")/.." && pwd)
tool=$root/build/release/tools/capture/ovk-capture
[ -x "$tool" ] || { cmake --preset release >/dev/null && cmake --build --preset release --target ovk-capture >/dev/null; }
work=$(mktemp -d /var/tmp/ovk-bench-report.XXXXXX)
# OVK_BENCH_KEEP=DIR keeps the capture's folder there.
trap 'if [ -n "${OVK_BENCH_KEEP:-}" ]; then mkdir -p "$OVK_BENCH_KEEP"; cp -r "$work/capture" "$OVK_BENCH_KEEP/"; fi; rm -rf "$work"' EXIT
pin=()
[ "$cores" = all ] || pin=(taskset -c "0-$((cores - 1))")
stamp() { while IFS= read -r line; do printf '%s %s\n' "$(date +%s.%N)" "$line"; done; }
"${pin[@]}" "$tool" --duration "$seconds" --output "$work/capture" "$@" 2> >(stamp > "$work/progress") > "$work/output"
done_at=$(date +%s.%N)
sleep 0.2
at() { awk -v what="$1" 'index($0, what) { print $1; exit }' "$work/progress"; }
stopping=$(at "stopping the recorder")
reading=$(at "reading the report")
packing=$(at "packing the ZIP")
start=$(date +%s.%N)
"${pin[@]}" perf script --force -i "$work/capture/Report.etl" > /dev/null 2>&1
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
script=$(calc "$(date +%s.%N) - $start")
report=$(stat -c %s "$work/capture/Report.etl")
zip=$(stat -c %s "$work/capture.zip")
page=$(stat -c %s "$work/capture/profile.html" 2>/dev/null || echo 0)
row() { printf '| %-38s | %8.2f s | %5.2fx |\n' "$1" "$2" "$(calc "$2 / $script")"; }
echo "Capture of ${seconds} s on ${cores} CPUs: report $((report / 1000000)) MB, ZIP $((zip / 1000000)) MB, page $((page / 1000)) KB"
echo "| Step | Time | Ratio to one perf script pass |"
echo "|---|---|---|"
row "stop (the recorder writes the report)" "$(calc "$reading - $stopping")"
row "reading the report (one pass)" "$(calc "$packing - $reading")"
row "packing the ZIP" "$(calc "$done_at - $packing")"
row "end of recording to ZIP" "$(calc "$done_at - $stopping")"
row "one perf script pass (baseline)" "$script"

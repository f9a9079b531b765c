#!/usr/bin/env bash
# The main job on a fresh Debian machine: installs what is missing, builds
# the release, then records five seconds of the whole machine into a ZIP in
# the current folder and prints the busiest processes and functions.
# Arguments go to ovk-capture instead of the five seconds, for example
#   bash scripts/capture.sh --duration 30 --output /tmp/run1
#   bash scripts/capture.sh -- make -j8
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

bash "$root/scripts/install-deps.sh" --main

echo "capture: building ovk-capture (release)"
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if ! (cd "$root" && cmake --preset release && cmake --build --preset release -j "$(nproc)" \
      --target ovk-capture) >"$log" 2>&1; then
  cat "$log"
  echo "capture: the build failed" >&2
  exit 1
fi

[ $# -gt 0 ] || set -- --duration 5
exec "$root/build/release/tools/capture/ovk-capture" "$@"

#!/usr/bin/env bash
# The Debian packages: built from the clone with the README's one command,
# then checked by scripts/package-test.sh (lintian, an install into a
# throw-away chroot, the installed tool's run and recording, the purge).
# The chroot needs root; without it the stage says so and builds only.
set -euo pipefail
cd "$(dirname "$0")/../.."
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
t=$SECONDS
log=$(mktemp)
trap 'rm -f "$log"' EXIT
rm -f build/package/*.deb
if ! cmake --workflow --preset package >"$log" 2>&1; then
  cat "$log"
  echo "package: cmake --workflow --preset package failed" >&2
  exit 1
fi
echo "-- the packages built in $((SECONDS - t)) s: $(cd build/package && ls -- *.deb | paste -sd' ' -)"
if [ "$(id -u)" -ne 0 ]; then
  echo "-- skipped the install test: it needs root (a chroot)"
  exit 0
fi
bash scripts/package-test.sh build/package

#!/usr/bin/env bash
# Set-up and every test, from a fresh Debian machine: installs what is missing,
# configures, builds and runs CTest; then the further suites in scripts/suites.d.
set -euo pipefail
cd "$(dirname "$0")/.."

stage() { printf '\n== %s\n' "$*"; }
started=$SECONDS
bash scripts/install-deps.sh
echo "-- install-deps took $((SECONDS - started)) s"

stage "Linux build and tests"
t=$SECONDS
# Every stage builds and tests with all the machine's cores.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
cmake --workflow --preset default
echo "-- Linux build and tests took $((SECONDS - t)) s"

for suite in scripts/suites.d/*.sh; do
  [ -e "$suite" ] || continue
  stage "$(basename "$suite" .sh)"
  t=$SECONDS
  bash "$suite"
  echo "-- $(basename "$suite" .sh) took $((SECONDS - t)) s"
done
echo "== all tests passed in $((SECONDS - started)) s"

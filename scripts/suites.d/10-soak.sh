#!/usr/bin/env bash
# The soak (thousands of recorder launches and archiver runs in one process,
# labelled soak), run here on the plain build rather than in its CTest run,
# and its figures: time, resident growth per cycle and what was left behind.
set -euo pipefail
cd "$(dirname "$0")/../.."
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
[ -f build/default/CMakeCache.txt ] || cmake --preset default >/dev/null
cmake --build --preset default >/dev/null
ctest --preset soak
# CTest keeps a passing test's output out of its summary, not out of the log
# of the run it has just made.
grep -E 'cycles in|runs were' build/default/Testing/Temporary/LastTest.log ||
  { echo "the soak tests printed no figures"; exit 1; }

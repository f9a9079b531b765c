#!/usr/bin/env bash
# The whole Linux suite again under ThreadSanitizer: the cross-thread kill,
# the cancel sequence and the archiver stop run against blocked waits.
set -euo pipefail
cd "$(dirname "$0")/../.."
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
cmake --workflow --preset tsan

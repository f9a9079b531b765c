#!/usr/bin/env bash
# The whole Linux suite again under ThreadSanitizer: the cross-thread kill,
# the cancel sequence and the archiver stop run against blocked waits.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$(nproc)"
ctest --preset tsan -j "$(nproc)"

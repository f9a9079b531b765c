#!/usr/bin/env bash
# The Qt-free part of the library and its tests cross-built for Windows with
# mingw-w64, the tests run under Wine in a private prefix under
# build/windows-mingw (its set-up test boots the prefix once per run).
set -euo pipefail
cd "$(dirname "$0")/../.."
started=$SECONDS
cmake --preset windows-mingw >/dev/null
cmake --build --preset windows-mingw -j "$(nproc)"
built=$SECONDS
ctest --preset windows-mingw -j "$(nproc)"
echo "-- Windows: build $((built - started)) s, tests under Wine $((SECONDS - built)) s"

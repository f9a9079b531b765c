#!/usr/bin/env bash
# Windows: the whole library and its tests cross-built with mingw-w64 and run
# under Wine, in a private prefix under build/windows-mingw that the tests'
# set-up boots once per run. QtCore for Windows comes from the cache that
# scripts/qtcore-mingw.sh fills (built once per Qt version, compiler and
# recipe: a few minutes when missing).
set -euo pipefail
cd "$(dirname "$0")/../.."
started=$SECONDS
OVK_QT_MINGW_PREFIX=$(bash scripts/qtcore-mingw.sh)
export OVK_QT_MINGW_PREFIX
qt=$SECONDS

cmake --preset windows-mingw >/dev/null
cmake --build --preset windows-mingw -j "$(nproc)"
built=$SECONDS

# Wine's CreateProcessW now and then fails a start on a loaded machine
# ("Process failed to start: Internal error", about 1 in 10,000 launches),
# which the library reports as a failed launch; a test program that meets it
# runs once more, and a failure that repeats still fails the stage.
ctest --preset windows-mingw -j "$(nproc)" --repeat until-pass:2
echo "-- Windows: QtCore $((qt - started)) s, build $((built - qt)) s," \
  "tests under Wine $((SECONDS - built)) s"

#!/usr/bin/env bash
# Windows: the Qt-free part of the library and its tests cross-built with
# mingw-w64 and run under Wine, in a private prefix under build/windows-mingw
# that the tests' set-up boots once per run. The Qt-dependent part cannot be
# built here (there is no Windows Qt); it is compiled for Windows, syntax
# only, against the host's Qt 6 headers, so that nothing Linux-only creeps in.
set -euo pipefail
cd "$(dirname "$0")/../.."
started=$SECONDS
cmake --preset windows-mingw >/dev/null
cmake --build --preset windows-mingw -j "$(nproc)"
built=$SECONDS

# The compiler and the definitions of cmake/toolchains/mingw-w64-x86_64.cmake
# and the top CMakeLists.txt.
qt_flags=$(pkg-config --cflags Qt6Core)
# shellcheck disable=SC2086 # the flags are words
# Every portable file of the Qt part and its Windows side, never a POSIX one.
printf '%s\n' src/commands/*.cpp src/commandset/*.cpp | grep -v '_posix\.cpp$' |
  xargs -P "$(nproc)" -I{} x86_64-w64-mingw32-g++-posix -std=c++17 -fsyntax-only -Wall -Wextra \
    -Werror -DOVK_PLATFORM_BUILDING -DWIN32_LEAN_AND_MEAN -DNOMINMAX -Iinclude -Isrc $qt_flags {}
checked=$SECONDS

ctest --preset windows-mingw -j "$(nproc)"
echo "-- Windows: build $((built - started)) s, Qt part checked $((checked - built)) s," \
  "tests under Wine $((SECONDS - checked)) s"

#!/usr/bin/env bash
# QtCore for 64-bit Windows, cross-built with mingw-w64 from Debian's own
# source of the installed qt6-base-dev, and kept in a cache outside the clone.
#
#   bash scripts/qtcore-mingw.sh      prints the install prefix on stdout
#
# The cache folder is $OVK_CACHE_DIR (default ~/.cache/ovk-platform). An entry
# is named after everything that decides its contents: the Debian version of
# Qt, the mingw-w64 compiler's version and a hash of this recipe (this script
# and the toolchain file). It is built in a temporary folder beside it and
# renamed into place only when complete, so a run that is killed never leaves
# a half-built entry under a name that a later run would trust.
#
# Only QtCore is built, as shared libraries (the library and the test programs
# share one QtCore, as a Windows host does), with the posix thread model
# compilers (the win32 one has no std::thread). The host's Debian Qt provides
# the build tools (moc, rcc) as QT_HOST_PATH.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
toolchain=$here/cmake/toolchains/mingw-w64-x86_64.cmake
triplet=x86_64-w64-mingw32
jobs=${OVK_JOBS:-$(nproc)}
say() { echo "qtcore-mingw: $*" >&2; }

qt_version=$(dpkg-query -W -f='${Version}' qt6-base-dev 2>/dev/null) || {
  say "qt6-base-dev is not installed (scripts/install-deps.sh installs it)"
  exit 1
}
# The compiler reports only "12-posix"; its Debian package names the build.
gcc_version=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix 2>/dev/null) ||
  gcc_version=$("$triplet-g++-posix" -dumpfullversion)
recipe=$(cat "$0" "$toolchain" | sha256sum | cut -c1-12)
cache=${OVK_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ovk-platform}
key=qtcore-$triplet-$qt_version-gcc$gcc_version-$recipe
key=${key//[^A-Za-z0-9.+-]/_}
prefix=$cache/$key
if [ -e "$prefix/lib/cmake/Qt6Core/Qt6CoreConfig.cmake" ]; then
  say "reusing $prefix"
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache"
work=$(mktemp -d "$cache/.building-$key.XXXXXX")
trap 'rm -rf "$work"' EXIT
started=$SECONDS
say "building QtCore $qt_version for $triplet (gcc $gcc_version) in $work"

# A private apt configuration whose source lists are the machine's own with
# deb-src in place of deb, so that nothing outside this folder changes and the
# mirrors are the ones this machine already uses.
apt=$work/apt
mkdir -p "$apt/sources.list.d" "$apt/lists/partial" "$apt/cache/archives/partial"
for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$list" ] || continue
  sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$list"
done >"$apt/sources.list"
for sources in /etc/apt/sources.list.d/*.sources; do
  [ -f "$sources" ] || continue
  sed 's/^\(Types:\).*\bdeb\b.*$/\1 deb-src/' "$sources" >"$apt/sources.list.d/$(basename "$sources")"
done
apt_opts=(
  -o "Dir::Etc::SourceList=$apt/sources.list"
  -o "Dir::Etc::SourceParts=$apt/sources.list.d"
  -o "Dir::State::Lists=$apt/lists"
  -o "Dir::Cache=$apt/cache"
  -o "APT::Sandbox::User=$(id -un)"
)
# A source list that has no sources (a third-party one) fails only itself.
apt-get "${apt_opts[@]}" -qq update >&2 || say "some source lists could not be updated"
mkdir -p "$work/src"
(cd "$work/src" && apt-get "${apt_opts[@]}" -qq source "qt6-base=$qt_version" >&2)
source_dir=$(find "$work/src" -mindepth 1 -maxdepth 1 -type d | head -n 1)
[ -n "$source_dir" ] || {
  say "apt-get source left no source folder"
  exit 1
}
fetched=$SECONDS

host_cmake=$(dirname "$(dirname "$(dpkg -L qt6-base-dev | grep -m1 '/cmake/Qt6/Qt6Config.cmake$')")")
cmake -S "$source_dir" -B "$work/build" -G "Unix Makefiles" \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DQT_HOST_PATH=/usr \
  -DQT_HOST_PATH_CMAKE_DIR="$host_cmake" \
  -DBUILD_SHARED_LIBS=ON \
  -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
  -DFEATURE_gui=OFF -DFEATURE_network=OFF -DFEATURE_sql=OFF -DFEATURE_xml=OFF \
  -DFEATURE_testlib=OFF -DFEATURE_concurrent=OFF -DFEATURE_dbus=OFF \
  -DFEATURE_widgets=OFF -DFEATURE_printsupport=OFF -DFEATURE_opengl=OFF \
  -DFEATURE_sql=OFF -DFEATURE_icu=OFF >"$work/configure.log" 2>&1 || {
  tail -n 60 "$work/configure.log" >&2
  say "configure failed"
  exit 1
}
configured=$SECONDS
cmake --build "$work/build" -j "$jobs" >"$work/build.log" 2>&1 || {
  tail -n 60 "$work/build.log" >&2
  say "build failed"
  exit 1
}
DESTDIR=$work/stage cmake --install "$work/build" >/dev/null
built=$SECONDS

# Installed under its final name through DESTDIR, so that the paths written
# into its files are right; the rename is the moment it becomes visible.
if ! mv -T "$work/stage$prefix" "$prefix" 2>/dev/null; then
  [ -e "$prefix/lib/cmake/Qt6Core/Qt6CoreConfig.cmake" ] || {
    say "could not place $prefix"
    exit 1
  }
  say "another run placed $prefix first"
fi
say "QtCore built in $((built - started)) s (source $((fetched - started)) s," \
  "configure $((configured - fetched)) s, build and install $((built - configured)) s at -j $jobs)"
echo "$prefix"

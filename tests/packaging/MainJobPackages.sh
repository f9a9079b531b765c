#!/usr/bin/env bash
# The main job (scripts/capture.sh) installs the build's, the recorder's and
# the page's packages, and none of the Windows stage's (mingw-w64, Wine).
set -euo pipefail
scripts=$1
main=$(bash "$scripts/install-deps.sh" --list --main)
all=$(bash "$scripts/install-deps.sh" --list)
windows=$(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$scripts/packages.d/windows.txt" | awk '{print $1}')
status=0
grep -q '^linux-perf$' <<<"$main" || { echo "the main job installs no linux-perf"; status=1; }
grep -q '^p7zip-full$' <<<"$main" || { echo "the main job installs no p7zip-full"; status=1; }
grep -q '^nodejs$' <<<"$main" || { echo "the main job installs no nodejs for the page"; status=1; }
for name in $main; do
  if grep -qx -- "$name" <<<"$windows" || [[ $name == *mingw* || $name == wine* ]]; then
    echo "the main job installs $name, a package of the Windows stage"
    status=1
  fi
done
# The tests install the Windows stage's packages all the same.
for name in $windows; do
  grep -qx -- "$name" <<<"$all" || { echo "the test command does not install $name"; status=1; }
done
[ $status -eq 0 ] && echo "the main job installs $(wc -w <<<"$main") packages, none of the Windows stage"
exit $status

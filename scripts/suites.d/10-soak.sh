#!/usr/bin/env bash
# The soak of the plain build once more, with its figures shown (CTest keeps
# a passing test's output to itself): time, resident growth per cycle and
# what was left behind, for the recorder launches and the archiver runs.
set -euo pipefail
cd "$(dirname "$0")/../.."
soak=build/default/tests/bin/ovk_soak_tests
[ -x "$soak" ] || { echo "no soak program: build the default preset first"; exit 1; }
log=build/default/soak.log
if ! "$soak" >"$log" 2>&1; then
  cat "$log"
  exit 1
fi
grep -E 'cycles in|runs were|PASSED' "$log"

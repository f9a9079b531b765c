#!/usr/bin/env bash
# The soak's figures (time, resident growth per cycle and what was left
# behind, for the recorder launches and the archiver runs), from the log of
# the plain CTest run that has just run the soak: CTest keeps a passing
# test's output out of its summary, not out of its log.
set -euo pipefail
cd "$(dirname "$0")/../.."
log=build/default/Testing/Temporary/LastTest.log
[ -f "$log" ] || { echo "no CTest log: run the default preset's tests first"; exit 1; }
grep -E 'cycles in|runs were' "$log" || { echo "the last CTest run ran no soak test"; exit 1; }

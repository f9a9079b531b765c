#!/bin/sh
# The Wine session a CTest run of the Windows tests uses, as its setup and
# cleanup tests (cmake/WineTests.cmake passes the environment).
#
#   start  creates the prefix when it is missing or updates it, and keeps one
#          wineserver for the whole run. Wine's own background programs start
#          here with their output sent to a log: started by a test program,
#          they would hold its output pipe, and CTest would wait for them
#          until the wineserver's idle timeout ends them.
#   stop   ends that wineserver and every Wine program of the prefix.
set -eu
: "${WINEPREFIX:?}" "${OVK_WINE:?}" "${OVK_WINESERVER:?}"
case "${1:-}" in
start)
  started=$(date +%s)
  boot() {
    if ! "$OVK_WINE" wineboot "$@" >>"$WINEPREFIX.log" 2>&1; then
      cat "$WINEPREFIX.log" >&2
      exit 1
    fi
  }
  : >"$WINEPREFIX.log"
  if [ ! -e "$WINEPREFIX/system.reg" ]; then
    # Wine creates a prefix only where no folder exists yet.
    rm -rf "$WINEPREFIX"
    boot --init
    "$OVK_WINESERVER" -w
  fi
  # Persistent for a minute after the last program, so that a run that stops
  # without its cleanup leaves nothing behind for long. One may run already.
  "$OVK_WINESERVER" -p60 >/dev/null 2>&1 || true
  boot
  echo "Wine prefix $WINEPREFIX ready in $(($(date +%s) - started)) s"
  ;;
stop)
  "$OVK_WINESERVER" -k 2>/dev/null || true
  ;;
*)
  echo "usage: $0 start|stop" >&2
  exit 2
  ;;
esac

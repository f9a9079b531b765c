#!/usr/bin/env bash
# Both manual pages read with man without a warning from the formatter, and
# hold every option their program's help lists.
#   ManualPages.sh OVK-CAPTURE OVK-RECORDER PAGE...
set -euo pipefail
capture=$1 recorder=$2
shift 2
status=0
for page in "$@"; do
  case $(basename "$page") in
    ovk-capture.*) help=$("$capture" --help) ;;
    ovk-recorder.*) help=$("$recorder" -help) ;;
    *) echo "no program for $page"; exit 1 ;;
  esac
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    echo "$page: the formatter warns: $warnings"
    status=1
  fi
  text=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
  # The options: the dashed words that begin the help's indented list lines.
  options=$(grep -oE '^ {2,8}(-[A-Za-z], )?--?[A-Za-z][-A-Za-z]*' <<<"$help" | tr -d ',' |
    tr ' ' '\n' | sed '/^$/d' | sort -u)
  [ -n "$options" ] || { echo "$page: no options found in the help"; status=1; }
  for option in $options; do
    grep -qE -- "(^|[ ,])$option( |,|$)" <<<"$text" || {
      echo "$page: $option is in the help but not in the page"
      status=1
    }
  done
  echo "$page: $(wc -w <<<"$options") options, as in the help"
done
exit $status

#!/usr/bin/env bash
# The bash completion of both programs, driven as bash drives it: each case
# gives the words typed so far and what the completion must offer.
#   BashCompletion.sh COMPLETION-FOLDER OVK-CAPTURE OVK-RECORDER
set -uo pipefail
folder=$1 capture=$2 recorder=$3
source "$folder/ovk-capture"
source "$folder/ovk-recorder"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/out.d" "$work/other.d"
touch "$work/run.zip" "$work/notes.txt"
cd "$work"

status=0
# check FUNCTION EXPECTED WORDS...: EXPECTED is the offer, sorted, words
# separated by blanks; "+A +B" only requires A and B among them (for lists
# that grow with the programs' help).
check() {
  local function=$1 expected=$2
  shift 2
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  "$function"
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort -u | paste -sd' ' -)
  if [[ $expected == +* ]]; then
    local word missing=
    for word in $expected; do
      [[ " $got " == *" ${word#+} "* ]] || missing=1
    done
    [ -z "$missing" ] && return
  else
    [[ $got == "$expected" ]] && return
  fi
  echo "after '$*': offered '$got', expected '$expected'"
  status=1
}
profiles="CPU DiskIO GPU OffCPU"
check _ovk_capture "--profiles" "$capture" --prof
check _ovk_capture "+--until-stopped +--elevate +--zip +--" "$capture" --
check _ovk_capture "+-C" "$capture" -
check _ovk_capture "$profiles" "$capture" --profiles ""
check _ovk_capture "OffCPU" "$capture" -p Of
check _ovk_capture "other.d out.d" "$capture" --output ""
check _ovk_capture "out.d" "$capture" -C ou
check _ovk_capture "other.d out.d run.zip" "$capture" --zip ""
check _ovk_capture "" "$capture" --duration ""
check _ovk_capture "+HOME" "$capture" --env HO
check _ovk_capture "+bash" "$capture" -- bas
check _ovk_capture "notes.txt" "$capture" -- cat no
check _ovk_recorder "+-cancel +-help +-snapshot +-start +-status +-stop" "$recorder" ""
check _ovk_recorder "$profiles" "$recorder" -start ""
check _ovk_recorder "+-buffersize +-filemode +-flight +-lifetime +-reserve +-start" "$recorder" -start CPU ""
check _ovk_recorder "" "$recorder" -start CPU -lifetime ""
check _ovk_recorder "notes.txt" "$recorder" -stop no
check _ovk_recorder "-skipPdbGen" "$recorder" -stop /tmp/x.etl ""
check _ovk_recorder "notes.txt" "$recorder" -snapshot no
[ $status -eq 0 ] && echo "every completion case offers what it should"
exit $status

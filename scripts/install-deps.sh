#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need.
# Idempotent: packages already present are not fetched again.
#   install-deps.sh           every list: what the tests need (scripts/test.sh)
#   install-deps.sh --main    only the main job's lists (scripts/capture.sh):
#                             the build, the archiver, the recorder, the page,
#                             the pprof profile's protobuf
#   --list                    print the package names instead of installing
set -euo pipefail

# The lists the main job needs; the others serve the tests alone (the
# Windows stage, the browser test, the package test, the fuzzers, the
# benchmarks).
main_lists=(build compress page pprof recorder)
only_main=false
list_only=false
for argument in "$@"; do
  case "$argument" in
    --main) only_main=true ;;
    --list) list_only=true ;;
    *) echo "install-deps: unknown argument $argument (known: --main, --list)" >&2; exit 2 ;;
  esac
done

# The package sets, one file per concern, kept beside this script; each
# package is named in one of them. A second word on a line names a command
# whose presence stands for the package.
packages=()
declare -A listed=()
declare -A stands_for=()
for list in "$(dirname "$0")"/packages.d/*.txt; do
  if $only_main && [[ " ${main_lists[*]} " != *" $(basename "$list" .txt) "* ]]; then
    continue
  fi
  while read -r name command _; do
    case "$name" in ''|'#'*) continue ;; esac
    if [ -n "${listed[$name]:-}" ]; then
      echo "install-deps: $name is listed in both ${listed[$name]} and $(basename "$list")" >&2
      exit 1
    fi
    listed[$name]=$(basename "$list")
    packages+=("$name")
    [ -z "$command" ] || stands_for[$name]=$command
  done <"$list"
done

if $list_only; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  [ -n "${stands_for[$p]:-}" ] && command -v "${stands_for[$p]}" >/dev/null && continue
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
else
  echo "install-deps: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The npm packages, from their lockfile.
bash "$(dirname "$0")/install-npm.sh"

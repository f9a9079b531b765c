#!/usr/bin/env bash
# Installs the npm packages of the capture's flame-graph page (the viewer the
# page inlines, the browser test's driver) exactly as their lockfile says,
# from npm's default registry, into a folder outside the clone named by the
# lockfile's hash, so that every clone and build tree shares one install.
#   install-npm.sh          install where missing
#   install-npm.sh --where  print that folder (its node_modules holds them)
# OVK_NPM_CACHE moves the folders (default ~/.cache/ovk-platform/npm).
set -euo pipefail
page="$(cd "$(dirname "$0")/../tools/capture/page" && pwd)"
key="$(cat "$page/package.json" "$page/package-lock.json" | sha256sum | cut -c1-16)"
home="${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}"
cache="${OVK_NPM_CACHE:-${XDG_CACHE_HOME:-$home/.cache}/ovk-platform/npm}"
dir="$cache/$key"
if [ "${1:-}" = --where ]; then
  echo "$dir"
  exit 0
fi
if [ -e "$dir/.installed" ]; then
  echo "install-npm: the page's npm packages are in $dir"
  exit 0
fi
if ! command -v npm >/dev/null; then
  echo "install-npm: npm is missing: run scripts/install-deps.sh (Debian packages nodejs and npm)" >&2
  exit 1
fi
mkdir -p "$cache"
work="$(mktemp -d "$cache/.installing.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cp "$page/package.json" "$page/package-lock.json" "$work/"
echo "install-npm: npm ci into $dir"
# No package runs a script of its own: none is needed, and the browser the
# test drives is Debian's, never a download.
(cd "$work" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
touch "$work/.installed"
# Another set-up may have finished first; its folder is as good as this one.
mv -T "$work" "$dir" 2>/dev/null || [ -e "$dir/.installed" ]
echo "install-npm: installed in $dir"

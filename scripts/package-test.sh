#!/usr/bin/env bash
# Checks the Debian packages that `cmake --workflow --preset package` made in
# build/package: lintian finds no error; they install with apt-get into a
# throw-away root made from this machine's own apt sources, never into this
# machine's /usr; there the installed ovk-capture runs, both manual pages
# read with man, the polkit action is valid, ovk-capture records two seconds
# as root into a ZIP that checks out; then the packages purge leaving no file
# behind. Needs root (the throw-away root is a chroot).
#
# The root's base (its Debian release with everything the packages depend
# on) is made once by mmdebstrap and kept in ~/.cache/ovk-platform/chroot,
# named by a hash of what went into it; each run works on a copy-on-write
# layer over it (or on a copy, where overlayfs is refused) that goes away
# at the end.
#
# OVK_RECORDING_LOCK names a lock file to hold while recording (another
# recording on the same machine would collide with this one's perf).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
packages_dir="${1:-$root/build/package}"
say() { echo "package-test: $*"; }
fail() {
  echo "package-test: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || fail "needs root: it installs the packages into a chroot"

shopt -s nullglob
debs=("$packages_dir"/*.deb)
[ ${#debs[@]} -eq 3 ] || fail "expected three packages in $packages_dir, found ${#debs[@]}: build them with cmake --workflow --preset package"
names=()
for deb in "${debs[@]}"; do names+=("$(dpkg-deb -f "$deb" Package)"); done

# lintian: errors fail, warnings are listed.
t=$SECONDS
lintian_out=$(lintian --fail-on error "${debs[@]}" 2>&1) || {
  printf '%s\n' "$lintian_out"
  fail "lintian reports errors"
}
printf '%s\n' "$lintian_out" | grep -E '^[EW]: ' || true
say "lintian: no error ($((SECONDS - t)) s)"

# --- The base of the throw-away root, from this machine's apt sources -------
# Only the entries of this machine's Debian release (its suite, -updates and
# -security), as one-line entries, with their keyrings.
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:?no release name in /etc/os-release}")
sources() {
  local file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    sed -e 's/#.*//' "$file" | awk -v c="$codename" '$1 == "deb" {
        i = 2; opts = ""
        if ($2 ~ /^\[/) { while ($i !~ /\]$/) { opts = opts " " $i; i++ } opts = opts " " $i; i++ }
        uri = $i; suite = $(i + 1)
        if (suite != c && suite != c "-updates" && suite != c "-security") next
        line = "deb" opts " " uri " " suite
        for (j = i + 2; j <= NF; j++) line = line " " $j
        print line }'
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    # deb822 stanzas, blank-line separated (a comment line separates none).
    sed -e '/^[[:space:]]*#/d' "$file" | awk -v c="$codename" '
      function flush(   n, u, s, k, uris, suites) {
        if (types ~ /(^| )deb( |$)/ && enabled != "no") {
          n = split(suites_f, suites, " "); split(uris_f, uris, " ")
          for (s = 1; s <= n; s++) {
            if (suites[s] != c && suites[s] != c "-updates" && suites[s] != c "-security") continue
            for (u in uris) print "deb" (signed != "" ? " [signed-by=" signed "]" : "") " " uris[u] " " suites[s] " " comps
          }
        }
        types = uris_f = suites_f = comps = signed = enabled = ""
      }
      /^[ \t]*$/ { flush(); next }
      { key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^ +/, "")
        if (key == "types") types = $0; else if (key == "uris") uris_f = $0
        else if (key == "suites") suites_f = $0; else if (key == "components") comps = $0
        else if (key == "signed-by") signed = $0; else if (key == "enabled") enabled = tolower($0) }
      END { flush() }'
  done
}
apt_sources=$(sources)
[ -n "$apt_sources" ] || fail "no apt source of $codename in /etc/apt/sources.list*"

# The chroot holds what the packages need (their Depends and Recommends, but
# the three themselves), man to read the pages, and D-Bus with polkit's
# daemon to show the action.
needs=$(for deb in "${debs[@]}"; do
  dpkg-deb -f "$deb" Depends Recommends | sed -e 's/^[A-Za-z-]*: //'
done | tr ',' '\n' | sed -e 's/(.*)//' -e 's/|.*//' -e 's/ //g' | grep -v '^$' | sort -u)
include=()
for need in $needs man-db dbus polkitd; do
  [[ " ${names[*]} " == *" $need "* ]] || include+=("$need")
done
include_list=$(printf '%s\n' "${include[@]}" | sort -u | paste -sd, -)
key=$( (
  printf '%s\n' "$apt_sources" "$include_list" "$(dpkg --print-architecture)"
  mmdebstrap --version
  for keyring in $(printf '%s\n' "$apt_sources" | grep -o 'signed-by=[^] ]*' | cut -d= -f2); do
    sha256sum "$keyring"
  done
) | sha256sum | cut -c1-16)
home="${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}"
cache="${OVK_CACHE_DIR:-${XDG_CACHE_HOME:-$home/.cache}/ovk-platform}/chroot"
base="$cache/$codename-$key"
t=$SECONDS
if [ -e "$base/.complete" ]; then
  say "the chroot's base is cached: $base"
else
  say "making the chroot's base ($codename with ${include_list//,/ }) in $base"
  mkdir -p "$cache"
  # Bases of other keys are older inputs.
  find "$cache" -mindepth 1 -maxdepth 1 -name "$codename-*" ! -name "$codename-$key" \
    -exec rm -rf {} +
  rm -rf "$base" "$base.new"
  printf '%s\n' "$apt_sources" |
    mmdebstrap --quiet --variant=apt --include="$include_list" \
      --aptopt='Acquire::Check-Valid-Until "false"' "$codename" "$base.new" - ||
    fail "mmdebstrap could not make the chroot"
  touch "$base.new/.complete"
  mv "$base.new" "$base"
fi
say "the chroot's base took $((SECONDS - t)) s"

# --- A throw-away root over the base -----------------------------------------
work=$(mktemp -d /var/tmp/ovk-package-test.XXXXXX)
cleanup() {
  if mountpoint -q "$work/root"; then umount "$work/root"; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/upper" "$work/work" "$work/root"
if ! mount -t overlay overlay -o "lowerdir=$base,upperdir=$work/upper,workdir=$work/work" \
  "$work/root" 2>/dev/null; then
  say "overlayfs refused here: copying the base"
  cp -a "$base/." "$work/root/"
fi
R="$work/root"
rm -f "$R/.complete"
mkdir -p "$R/tmp/debs"
cp "${debs[@]}" "$R/tmp/debs/"
in_root_debs=()
for deb in "${debs[@]}"; do in_root_debs+=("/tmp/debs/$(basename "$deb")"); done

# Runs a command in the root, in a mount namespace of its own holding /proc,
# /sys and /dev, so that nothing stays mounted whatever happens.
in_root() {
  unshare --mount --propagation private -- sh -c '
    r=$1; shift
    mount --rbind /proc "$r/proc" && mount --rbind /sys "$r/sys" && mount --rbind /dev "$r/dev" &&
      exec chroot "$r" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"' \
    sh "$R" "$@"
}

# What the root holds, bar what apt, dpkg and man keep about themselves and
# the runs' own scratch.
snapshot() {
  (cd "$R" && find . -xdev \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./tmp \
    -o -path ./run -o -path ./root -o -path ./var/lib/dpkg -o -path ./var/lib/apt \
    -o -path ./var/cache -o -path ./var/log -o -path ./etc/ld.so.cache \) -prune -o -print) |
    sort
}
snapshot >"$work/before.txt"

t=$SECONDS
in_root apt-get install -y -qq "${in_root_debs[@]}" >"$work/install.log" 2>&1 || {
  cat "$work/install.log"
  fail "apt-get install of the packages failed"
}
say "installed ${names[*]} in $((SECONDS - t)) s"

version=$(in_root ovk-capture --version) || fail "the installed ovk-capture does not run"
[[ $version == "ovk-capture "* ]] || fail "ovk-capture --version said: $version"
say "$version"
for page in /usr/share/man/man1/ovk-capture.1.gz /usr/share/man/man8/ovk-recorder.8.gz; do
  text=$(in_root env MANWIDTH=80 man -l "$page" 2>&1) || fail "man -l $page failed: $text"
  grep -q '^NAME' <<<"$text" || fail "man -l $page shows no NAME section"
done
in_root man -w ovk-capture >/dev/null && in_root man -w 8 ovk-recorder >/dev/null ||
  fail "man does not find the installed pages"
say "both manual pages read with man"
[ "$(readlink "$R/usr/sbin/ovk-recorder")" = ../libexec/ovk-platform/wpr.exe ] ||
  fail "/usr/sbin/ovk-recorder is not the link to the recorder"

# The action: shown by pkaction from polkit's daemon, run in the root on a
# system bus of its own, and the one pkexec asks for when a user runs the
# root core (pkexec's own text agent shows it on a terminal that `script`
# gives it; no password comes, so nothing runs). Where the packages hold no
# core yet, a stand-in at its path shows the same choice. Where the daemon
# cannot start, the action is checked against polkit's DTD.
action=org.ovkplatform.capture.record
policy=/usr/share/polkit-1/actions/org.ovkplatform.capture.policy
core=/usr/libexec/ovk-platform/ovk-capture-core
stand_in=
if [ ! -e "$R$core" ]; then
  stand_in=1
  printf '#!/bin/sh\nexit 0\n' >"$R$core"
  chmod 755 "$R$core"
fi
polkit_log="$work/polkit.log"
in_root sh -c '
  mkdir -p /run/dbus
  dbus-daemon --system --nofork --nopidfile >/dev/null 2>&1 & bus=$!
  /usr/lib/polkit-1/polkitd --no-debug >/dev/null 2>&1 & polkitd=$!
  for _ in $(seq 100); do
    pkaction --action-id "$1" --verbose >/tmp/pkaction.txt 2>/dev/null && ok=1 && break
    sleep 0.1
  done
  if [ -n "${ok:-}" ]; then
    setpriv --reuid=65534 --regid=65534 --clear-groups \
      timeout 20 script -qec "pkexec $2" /dev/null </dev/null >/tmp/pkexec.txt 2>&1 || true
  fi
  kill $polkitd $bus 2>/dev/null
  wait
  [ -n "${ok:-}" ]' sh "$action" "$core" >"$polkit_log" 2>&1 && shown_ok=1 || shown_ok=
[ -z "$stand_in" ] || rm -f "$R$core"
if [ -n "$shown_ok" ]; then
  shown=$(cat "$R/tmp/pkaction.txt")
  grep -q "implicit active: *auth_admin$" <<<"$shown" || fail "pkaction shows other defaults: $shown"
  grep -q "org.freedesktop.policykit.exec.path -> $core" <<<"$shown" ||
    fail "pkaction shows another program: $shown"
  asked=$(tr -d '\r' <"$R/tmp/pkexec.txt")
  grep -q "AUTHENTICATING FOR $action" <<<"$asked" ||
    fail "pkexec $core asked for another action: $asked"
  grep -q "Only its root core ($core) runs as root" <<<"$asked" ||
    fail "pkexec $core showed another message: $asked"
  say "pkaction shows $action (auth_admin, the root core), and pkexec $core asks for it${stand_in:+ (a stand-in core: the packages hold none yet)}"
  rm -f "$R/tmp/pkaction.txt" "$R/tmp/pkexec.txt"
else
  cat "$polkit_log"
  xmllint --noout --dtdvalid "$R/usr/share/polkit-1/policyconfig-1.dtd" "$R$policy" ||
    fail "the polkit action is not valid"
  say "polkit's daemon could not run here: the action is valid against polkit's DTD"
fi

# Two seconds as root, from the installed files.
t=$SECONDS
record() {
  in_root ovk-capture --duration 2 --output /tmp/capture --zip /tmp/capture.zip
}
if [ -n "${OVK_RECORDING_LOCK:-}" ]; then
  export -f record in_root
  export R
  flock "$OVK_RECORDING_LOCK" bash -c record >"$work/capture.log" 2>&1 || {
    cat "$work/capture.log"
    fail "the installed ovk-capture could not record"
  }
else
  record >"$work/capture.log" 2>&1 || {
    cat "$work/capture.log"
    fail "the installed ovk-capture could not record"
  }
fi
python3 - "$R/tmp/capture.zip" <<'EOF' || fail "the ZIP does not check out"
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    if bad:
        sys.exit(f"damaged member {bad}")
    names = {n.split("/")[-1] for n in z.namelist()}
    missing = {"Report.etl", "recorder.log", "system-info.txt", "summary.txt", "profile.html"} - names
    if missing:
        sys.exit(f"the ZIP lacks {sorted(missing)}: {sorted(names)}")
EOF
say "the installed ovk-capture recorded 2 s as root; its ZIP checks out ($((SECONDS - t)) s)"
rm -rf "$R/tmp/capture" "$R/tmp/capture.zip"

in_root apt-get purge -y -qq "${names[@]}" >"$work/purge.log" 2>&1 || {
  cat "$work/purge.log"
  fail "apt-get purge failed"
}
snapshot >"$work/after.txt"
if ! diff -u "$work/before.txt" "$work/after.txt"; then
  fail "the purge left the files above behind"
fi
for left in /run/ovk-recorder /var/lib/ovk-recorder; do
  [ ! -e "$R$left" ] || fail "the purge left $left behind"
done
say "purged; no file left behind"

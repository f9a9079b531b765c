#!/usr/bin/env bash
# The elevated run's polkit action is valid against polkit's DTD, runs the
# installed root core, and asks for an administrator every time.
#   PolkitAction.sh POLICY CORE-PATH
set -euo pipefail
policy=$1 core=$2
dtd=/usr/share/polkit-1/policyconfig-1.dtd
[ -f "$dtd" ] || { echo "polkit's DTD $dtd is missing (Debian package polkitd)"; exit 1; }
xmllint --noout --dtdvalid "$dtd" "$policy"
query() { xmllint --xpath "$1" "$policy"; }
status=0
[ "$(query 'count(//action)')" = 1 ] || { echo "not one action"; status=1; }
path=$(query 'string(//action/annotate[@key="org.freedesktop.policykit.exec.path"])')
[ "$path" = "$core" ] || { echo "exec.path is '$path', not $core"; status=1; }
for answer in allow_any allow_inactive allow_active; do
  value=$(query "string(//action/defaults/$answer)")
  [ "$value" = auth_admin ] || { echo "$answer is '$value', not auth_admin"; status=1; }
done
grep -q "$core" <<<"$(query 'string(//action/message)')" ||
  { echo "the message does not name $core"; status=1; }
[ $status -eq 0 ] && echo "$policy: valid; runs $core; auth_admin every time"
exit $status

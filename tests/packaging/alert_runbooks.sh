#!/usr/bin/env bash
# Every shipped alert has its entry in the manual, and its summary says where
# that entry is: the installed manual, not the source tree.
# Usage: alert_runbooks.sh <rules file> <man page with the runbooks>
set -euo pipefail
rules=$1
page=$2
name=$(basename "$page")
ref="${name%.*}(${name##*.}):"
status=0
alerts=$(sed -n 's/^ *- alert: *\([A-Za-z]*\).*/\1/p' "$rules")
[ -n "$alerts" ] || { echo "no alerts in $rules" >&2; exit 1; }
for alert in $alerts; do
  if ! grep -qx "\.It Sy $alert" "$page"; then
    echo "$alert: no '.It Sy $alert' in $page" >&2
    status=1
  fi
done
# Each summary, folded onto one line, names the page and its own alert.
summaries=$(awk '
  /^ *- alert:/ { if (alert != "") print alert "\t" text; alert = $3; text = ""; grab = 0; next }
  /^ *summary: *>-/ { grab = 1; match($0, /^ */); indent = RLENGTH; next }
  grab { match($0, /^ */); if (RLENGTH <= indent) grab = 0 }
  grab { sub(/^ +/, ""); text = text " " $0 }
  END { if (alert != "") print alert "\t" text }' "$rules")
while IFS=$'\t' read -r alert text; do
  case "$text" in
    *"($ref $alert)"*) ;;
    *) echo "$alert: summary does not end in ($ref $alert): $text" >&2; status=1 ;;
  esac
  case "$text" in *README*) echo "$alert: summary points at README" >&2; status=1 ;; esac
done <<<"$summaries"
exit $status

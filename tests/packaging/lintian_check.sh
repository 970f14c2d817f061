#!/usr/bin/env bash
# lintian finds no error and no warning in the Debian package, and every info tag that stays,
# and every overridden tag, is named in HACKING.md's list of them with its reason.
# Usage: lintian_check.sh <package.deb> <HACKING.md>
set -euo pipefail
deb=$1
notes=$2

command -v lintian >/dev/null || { echo "lintian is not installed: run scripts/install-deps" >&2; exit 1; }
# lintian warns on stderr when run as root; its findings go to stdout.
out=$(lintian --display-info --show-overrides --no-tag-display-limit "$deb" 2>/dev/null) || true
echo "$out"

status=0
if grep -E '^[EW]: ' <<<"$out" >/dev/null; then
  echo "FAIL: lintian reports errors or warnings for $deb" >&2
  status=1
fi
# The notes' section lists each remaining tag as `tag`, with the reason.
listed=$(sed -n '/^### What lintian still says/,/^##/p' "$notes")
for tag in $(sed -n -E 's/^[IO]: [^ ]+: ([^ ]+).*/\1/p' <<<"$out" | sort -u); do
  if ! grep -qF "\`$tag\`" <<<"$listed"; then
    echo "FAIL: lintian tag $tag is not listed in $notes (What lintian still says)" >&2
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "lintian: $deb clean"
exit $status

#!/usr/bin/env bash
# The systemd unit as installed: systemd-analyze finds no fault in it, and it keeps what the
# daemon needs (the shared /tmp, the default configuration path, restarts, the network).
# Exits 77 (skipped) where systemd-analyze is missing.
set -euo pipefail
unit=$1
pelld_bin=$2
man_dir=$3

grep -qx 'Restart=on-failure' "$unit" || { echo "unit does not restart pelld on failure" >&2; exit 1; }
grep -q -E '^ExecStart=[^ ]*/pelld -C /velmora/etc/pelld.conf$' "$unit" ||
  { echo "unit does not start pelld with the default configuration" >&2; exit 1; }
# A reload checks the configuration with pellctl before the SIGHUP, refusing on errors only.
reloads=$(grep '^ExecReload=' "$unit")
check_line=$(head -1 <<<"$reloads")
[[ "$check_line" == "ExecReload=/bin/sh -c '/"*"/pellctl -C /velmora/etc/pelld.conf config-check || [ \$\$? -eq 1 ]'" ]] ||
  { echo "unit does not check the configuration first on reload: $reloads" >&2; exit 1; }
[ "$(tail -1 <<<"$reloads")" = 'ExecReload=/bin/kill -HUP $MAINPID' ] ||
  { echo "unit does not send SIGHUP after the check: $reloads" >&2; exit 1; }
grep -qx 'After=network-online.target' "$unit" || { echo "unit is not ordered after the network" >&2; exit 1; }
# Lock files under /tmp are shared with other components: /tmp stays the host's own, and under
# the read-only file system the store, /tmp and the pid file's /run stay writable.
if grep -q -i -E '^(PrivateTmp=(yes|true|1|on)|(Inaccessible|TemporaryFile)(Paths|System)?=)' "$unit"; then
  echo "unit hides /tmp, /velmora or the fence check:" >&2
  grep -i -E '^(PrivateTmp|Inaccessible|TemporaryFile)' "$unit" >&2
  exit 1
fi
if grep -q -x 'ProtectSystem=strict' "$unit"; then
  writable=" $(sed -n 's/^ReadWritePaths=//p' "$unit" | tr '\n' ' ') "
  for path in -/velmora /tmp /run; do
    [[ "$writable" == *" $path "* ]] || { echo "unit leaves $path read-only: ReadWritePaths=$writable" >&2; exit 1; }
  done
fi

command -v systemd-analyze >/dev/null || { echo "systemd-analyze not installed: skipped"; exit 77; }

# Verify a copy that starts the built binary, so that the check does not depend on an install.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
sed -E "s|^ExecStart=[^ ]*/pelld |ExecStart=$pelld_bin |" "$unit" >"$scratch/pelld.service"
# The pages named in Documentation= are looked up among the tree's own.
man_check=(--man=no)
if command -v man >/dev/null; then
  for page in "$man_dir"/*.[1-9]; do
    mkdir -p "$scratch/man/man${page##*.}"
    cp "$page" "$scratch/man/man${page##*.}/"
  done
  export MANPATH="$scratch/man"
  man_check=()
fi
out=$(systemd-analyze verify "${man_check[@]}" "$scratch/pelld.service" 2>&1) ||
  { echo "$out" >&2; exit 1; }
if grep -q 'pelld.service' <<<"$out"; then
  echo "$out" >&2
  exit 1
fi
# The sandbox's exposure, as systemd rates it (versions that can rate a unit file alone).
if systemd-analyze security --help 2>/dev/null | grep -q -- '--offline'; then
  rating=$(systemd-analyze security --offline=yes "$scratch/pelld.service" 2>&1 | grep 'Overall exposure level')
  level=$(sed -E 's/.*: ([0-9.]+) .*/\1/' <<<"$rating")
  awk -v l="$level" 'BEGIN { exit !(l < 6) }' || { echo "exposure too high: $rating" >&2; exit 1; }
  echo "$rating"
fi
echo "unit verified"

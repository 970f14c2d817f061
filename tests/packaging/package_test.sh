#!/usr/bin/env bash
# Installs a build directory under another prefix into a staging root, then builds the Debian
# package from it with CPack, checks its fields and file list, unpacks it and runs the
# unpacked programs.
set -euo pipefail
build_dir=$1
source_dir=$2
version=$3
has_pellctl=$4   # 1 when the build has the operator tool
# Where the build installs (the package holds that tree): sbin, bin, man, doc, unit directories.
sbindir=$5
bindir=$6
mandir=$7
docdir=$8
unitdir=$9
prefix=${10}

scratch=$(mktemp -d /tmp/pelld-package.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# cmake --install with --prefix and DESTDIR: the tree lands under both, and the unit names the
# binary at the install-time prefix.
other=/opt/pelld-install-test
DESTDIR="$scratch/dest" cmake --install "$build_dir" --prefix "$other" >"$scratch/install.log" ||
  { cat "$scratch/install.log" >&2; fail "cmake --install"; }
[ -x "$scratch/dest$other${sbindir#"$prefix"}/pelld" ] || fail "no pelld under DESTDIR and --prefix"
grep -qx "ExecStart=$other${sbindir#"$prefix"}/pelld -C /velmora/etc/pelld.conf" \
  "$scratch/dest$other${unitdir#"$prefix"}/pelld.service" || fail "unit under --prefix"

(cd "$build_dir" && cpack -G DEB -B "$scratch" >"$scratch/cpack.log" 2>&1) ||
  { cat "$scratch/cpack.log" >&2; fail "cpack"; }
arch=$(dpkg --print-architecture)
deb="$scratch/pelld_${version}_${arch}.deb"
[ -f "$deb" ] || { ls "$scratch" >&2; fail "no $deb"; }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = pelld ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
# From here strings, not pipes: grep -q leaving early would fail the pipe under pipefail.
grep -q mirrorscan <<<"$(field Description)" || fail "Description: $(field Description)"
# Found by dpkg-shlibdeps from the binaries, not written by hand.
grep -q 'libc6' <<<"$(field Depends)" || fail "Depends: $(field Depends)"
grep -q 'libstdc++6' <<<"$(field Depends)" || fail "Depends: $(field Depends)"

dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$scratch/contents"
expect=("$sbindir/pelld" "$sbindir/mirrorscan" "$unitdir/pelld.service" "$docdir/examples/pelld.conf"
  "$docdir/examples/pelld.rules.yml" "$docdir/examples/pelld.alertmanager.yml"
  "$docdir/copyright" "$docdir/changelog.gz")
for page in "$source_dir"/man/*.[1-9]; do
  name=$(basename "$page")
  expect+=("$mandir/man${name##*.}/$name.gz")
done
if [ "$has_pellctl" = 1 ]; then expect+=("$bindir/pellctl"); fi
for path in "${expect[@]}"; do
  grep -qx "$path" "$scratch/contents" || { cat "$scratch/contents" >&2; fail "missing $path"; }
done
# Never a live configuration.
if grep -q '^/velmora' "$scratch/contents"; then fail "package writes under /velmora"; fi

root="$scratch/root"
dpkg -x "$deb" "$root"
# Pages compressed as Debian wants them: the same text, no name or time stamp in the header.
for page in "$source_dir"/man/*.[1-9]; do
  name=$(basename "$page")
  gz="$root$mandir/man${name##*.}/$name.gz"
  cmp -s <(gzip -dc "$gz") "$page" || fail "$gz is not $page"
  # Header flags and time stamp, bytes 3 to 7: no name, no time (gzip -n).
  [ "$(od -An -tx1 -j3 -N5 "$gz" | tr -d ' \n')" = 0000000000 ] || fail "$gz: name or time stamp"
done
# The maintainer scripts only tell systemd about the unit; nothing is enabled or started.
dpkg-deb -e "$deb" "$scratch/control"
for script in postinst postrm; do
  [ -x "$scratch/control/$script" ] || fail "no $script"
  grep -q 'systemctl --system daemon-reload' "$scratch/control/$script" || fail "$script: no daemon-reload"
  if grep -E -q 'systemctl .*(enable|start)|deb-systemd-invoke' "$scratch/control/$script"; then
    fail "$script enables or starts the unit"
  fi
done
# The unit starts the packaged binary.
exec_start=$(sed -n 's/^ExecStart=\([^ ]*\) .*/\1/p' "$root$unitdir/pelld.service")
[ "$exec_start" = "$sbindir/pelld" ] || fail "ExecStart names $exec_start"

# pelld -h prints its usage line and exits 1; mirrorscan without devices prints its usage
# and exits 255.
set +e
pelld_err=$("$root$sbindir/pelld" -h 2>&1 >/dev/null)
pelld_status=$?
mirrorscan_out=$("$root$sbindir/mirrorscan" 2>/dev/null)
mirrorscan_status=$?
set -e
[ "$pelld_status" = 1 ] || fail "pelld -h exit status $pelld_status"
[ "$pelld_err" = "Usage: $root$sbindir/pelld [-dh] [-C config]" ] || fail "pelld -h: $pelld_err"
[ "$mirrorscan_status" = 255 ] || fail "mirrorscan exit status $mirrorscan_status"
grep -q '^Usage: .*mirrorscan <options>' <<<"$mirrorscan_out" || fail "mirrorscan: $mirrorscan_out"
if [ "$has_pellctl" = 1 ]; then
  "$root$bindir/pellctl" --version | grep -qw "$version" || fail "pellctl --version"
fi
echo "package $deb checked"

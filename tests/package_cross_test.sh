#!/usr/bin/env bash
# The Debian packages of the static router builds (scripts/package.sh arm64|armhf): control data without library
# dependencies, the file list of the native package, lintian, and the extracted programs for the right CPU, static,
# stripped and running under qemu-user.
# Usage: tests/package_cross_test.sh WORKDIR ARCH...   Exits 77 (skipped) when the tools are not installed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 2 ] || { echo "usage: tests/package_cross_test.sh WORKDIR ARCH..." >&2; exit 2; }
work=$(realpath -m "$1")
shift

source "$top/tests/support/tally.sh"
need_tools package_cross_test dpkg-deb lintian

rm -rf "$work"
mkdir -p "$work"
tested=0
for arch in "$@"; do
  case "$arch" in
    arm64) cpu=aarch64 triple=aarch64-linux-gnu qemu=aarch64 machine=AArch64 ;;
    armhf) cpu=armhf triple=arm-linux-gnueabihf qemu=arm machine=ARM ;;
    *) echo "package_cross_test: no Debian package for $arch" >&2; exit 2 ;;
  esac
  if ! command -v "$triple-g++" >/dev/null || ! command -v "qemu-$qemu-static" >/dev/null; then
    echo "package_cross_test: $arch's cross compiler or qemu is missing; left out"
    continue
  fi
  tested=$((tested + 1))
  paths=$("$top/scripts/cross.sh" "$cpu" 2>/dev/null)
  mapfile -t programs <<<"$paths"
  deb=$("$top/scripts/package.sh" "$arch" "$work/$arch" 2>"$work/$arch.log") || {
    fail "scripts/package.sh $arch: $(cat "$work/$arch.log")"
    continue
  }
  name=${deb##*/}
  field() { dpkg-deb --field "$deb" "$1"; }
  [[ "$name" == linkgauge_*_"$arch".deb ]] || fail "package named $name"
  [ "$(field Package)" = linkgauge ] || fail "$name: Package '$(field Package)'"
  [ "$(field Architecture)" = "$arch" ] || fail "$name: Architecture '$(field Architecture)'"
  [[ "$(field Version)" == 0.1.0~service-prototype-* ]] || fail "$name: Version '$(field Version)'"
  [ -z "$(field Depends)" ] || fail "$name: Depends '$(field Depends)' for static programs"
  [ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" = /etc/default/linkgauge ] || fail "$name: conffiles"

  # The native package's files, the client and its page when the cross configuration builds the client.
  contents=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }')
  want="-rw------- root/root ./etc/default/linkgauge
-rw-r--r-- root/root ./lib/systemd/system/linkgauge.service
-rwxr-xr-x root/root ./usr/bin/linkgauge"
  [ ${#programs[@]} -lt 2 ] || want+=$'\n'"-rwxr-xr-x root/root ./usr/bin/linkgauge-measure"
  want+="
-rw-r--r-- root/root ./usr/share/doc/linkgauge/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/linkgauge/copyright
-rw-r--r-- root/root ./usr/share/lintian/overrides/linkgauge"
  [ ${#programs[@]} -lt 2 ] || want+=$'\n'"-rw-r--r-- root/root ./usr/share/man/man1/linkgauge-measure.1.gz"
  want+=$'\n'"-rw-r--r-- root/root ./usr/share/man/man1/linkgauge.1.gz"
  [ "$contents" = "$want" ] || fail "$name holds"$'\n'"$contents"$'\n'"want"$'\n'"$want"

  # Errors and warnings fail; the overrides stand for the native package's two and one per static program.
  lintian_status=0
  lintian_out=$(lintian --fail-on error,warning "$deb" 2>&1) || lintian_status=$?
  lintian_out=$(grep -v 'running with root privileges' <<<"$lintian_out" || true)
  [ "$lintian_status" = 0 ] || fail "lintian $name: $lintian_out"
  [ -z "$lintian_out" ] || fail "lintian $name said: $lintian_out"

  root=$work/$arch/root
  dpkg-deb -x "$deb" "$root"
  cmp -s "$root/lib/systemd/system/linkgauge.service" "$top/packaging/linkgauge.service" || fail "$name: another unit"
  cmp -s "$root/etc/default/linkgauge" "$top/packaging/linkgauge.default" || fail "$name: another defaults file"
  for program in "$root"/usr/bin/*; do
    headers=$(readelf -h -l -S "$program")
    grep -q "Machine: *$machine\$" <<<"$headers" || fail "$name: ${program##*/} is not for $machine"
    if grep -q 'INTERP\|DYNAMIC' <<<"$headers"; then fail "$name: ${program##*/} is not static"; fi
    if grep -q '\.symtab' <<<"$headers"; then fail "$name: ${program##*/} is not stripped"; fi
  done
  out=$("qemu-$qemu-static" "$root/usr/bin/linkgauge" version) || true
  [ "$out" = '{"version":"0.1.0-service-prototype"}' ] || fail "$name: linkgauge version printed '$out'"
  if [ ${#programs[@]} -ge 2 ]; then
    "qemu-$qemu-static" "$root/usr/bin/linkgauge-measure" --help >/dev/null 2>&1 ||
      fail "$name: linkgauge-measure --help failed"
  fi
  echo "package_cross_test: $name, $(stat -c %s "$deb") bytes"
done

if [ "$tested" = 0 ]; then
  echo "package_cross_test: no cross compiler installed; skipped"
  exit 77
fi
end_tally package_cross_test
echo "package_cross_test: passed"

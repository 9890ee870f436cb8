#!/usr/bin/env bash
# The OpenWrt packages as opkg gets them: scripts/ipk.sh builds each CPU's, then its outer archive, debian-binary,
# control data and file list are read back, the programs inside compared with the builds and run under qemu-user;
# an OpenWrt architecture asked for by name, one the build cannot serve, and a binary of another CPU.
# Usage: tests/ipk_test.sh WORKDIR CPU...   Exits 77 (skipped) when no CPU's cross compiler is installed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 2 ] || { echo "usage: tests/ipk_test.sh WORKDIR CPU..." >&2; exit 2; }
work=$(realpath -m "$1")
shift
names=$top/packaging/openwrt/architectures.sh

source "$top/tests/support/tally.sh"

rm -rf "$work"
mkdir -p "$work"
version=$(sed -n '1s/^linkgauge (\(.*\)) .*/\1/p' "$top/packaging/deb/changelog")

# Unpacks IPK into DIR and checks what every package holds; BUILT are the programs it must carry.
check_package() {
  local ipk=$1 dir=$2 arch=$3 qemu=$4
  shift 4
  local -a built=("$@")
  local name=${ipk##*/}
  [ "$name" = "linkgauge_${version}_$arch.ipk" ] || fail "package named $name"
  mkdir -p "$dir"

  # The outer archive: gzip, then a tar of exactly these three, in opkg's order, owned by root.
  gzip -t "$ipk" || fail "$name is not gzip"
  local members
  members=$(tar -tvzf "$ipk" | awk '{ print $2, $6 }')
  [ "$members" = $'0/0 ./debian-binary\n0/0 ./data.tar.gz\n0/0 ./control.tar.gz' ] ||
    fail "$name holds: $members"
  tar -xzf "$ipk" -C "$dir"
  [ "$(cat "$dir/debian-binary")" = 2.0 ] || fail "$name: debian-binary says '$(cat "$dir/debian-binary")'"

  # Control data.
  members=$(tar -tvzf "$dir/control.tar.gz" | awk '{ print $1, $2, $6 }')
  [ "$members" = "drwxr-xr-x 0/0 ./
-rw-r--r-- 0/0 ./conffiles
-rw-r--r-- 0/0 ./control
-rwxr-xr-x 0/0 ./postinst
-rwxr-xr-x 0/0 ./prerm" ] || fail "$name: control.tar.gz holds: $members"
  mkdir -p "$dir/control"
  tar -xzf "$dir/control.tar.gz" -C "$dir/control"
  local control=$dir/control/control
  field() { sed -n "s/^$1: //p" "$control"; }
  [ "$(field Package)" = linkgauge ] || fail "$name: Package '$(field Package)'"
  [ "$(field Version)" = "$version" ] || fail "$name: Version '$(field Version)'"
  [ "$(field Architecture)" = "$arch" ] || fail "$name: Architecture '$(field Architecture)'"
  [ "$(field Depends)" = "base-files, procd, uci" ] || fail "$name: Depends '$(field Depends)'"
  grep -q '^Maintainer: .*<.*@.*>$' "$control" || fail "$name: no Maintainer with an address"
  grep -q '^Description: .\+' "$control" || fail "$name: no Description"
  [ "$(cat "$dir/control/conffiles")" = /etc/config/linkgauge ] || fail "$name: conffiles: $(cat "$dir/control/conffiles")"
  for script in postinst prerm; do
    sh -n "$dir/control/$script" || fail "$name: $script does not parse"
  done

  # The files: paths, modes and owner; the settings root's alone.
  local want="drwxr-xr-x 0/0 ./
drwxr-xr-x 0/0 ./etc/
drwxr-xr-x 0/0 ./etc/config/
-rw------- 0/0 ./etc/config/linkgauge
drwxr-xr-x 0/0 ./etc/init.d/
-rwxr-xr-x 0/0 ./etc/init.d/linkgauge
drwxr-xr-x 0/0 ./usr/
drwxr-xr-x 0/0 ./usr/bin/"
  [ ${#built[@]} -lt 2 ] || want+=$'\n'"-rwxr-xr-x 0/0 ./usr/bin/linkgauge-measure"
  want+=$'\n'"drwxr-xr-x 0/0 ./usr/sbin/
-rwxr-xr-x 0/0 ./usr/sbin/linkgauge"
  members=$(tar -tvzf "$dir/data.tar.gz" | awk '{ print $1, $2, $6 }')
  [ "$members" = "$want" ] || fail "$name: data.tar.gz holds"$'\n'"$members"$'\n'"want"$'\n'"$want"
  mkdir -p "$dir/data"
  tar -xzf "$dir/data.tar.gz" -C "$dir/data"
  cmp -s "$dir/data/etc/init.d/linkgauge" "$top/packaging/openwrt/linkgauge.init" || fail "$name: another init script"
  cmp -s "$dir/data/etc/config/linkgauge" "$top/packaging/openwrt/linkgauge.config" || fail "$name: other settings"
  cmp -s "$dir/data/usr/sbin/linkgauge" "${built[0]}" || fail "$name: /usr/sbin/linkgauge is not ${built[0]}"
  [ ${#built[@]} -lt 2 ] || cmp -s "$dir/data/usr/bin/linkgauge-measure" "${built[1]}" ||
    fail "$name: /usr/bin/linkgauge-measure is not ${built[1]}"
  local size
  size=$(find "$dir/data" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
  [ "$(field Installed-Size)" = "$size" ] || fail "$name: Installed-Size $(field Installed-Size), files $size bytes"

  # What the device runs.
  local out
  out=$("qemu-$qemu-static" "$dir/data/usr/sbin/linkgauge" version) || true
  [ "$out" = '{"version":"0.1.0-service-prototype"}' ] || fail "$name: linkgauge version printed '$out'"
  if [ ${#built[@]} -ge 2 ]; then
    "qemu-$qemu-static" "$dir/data/usr/bin/linkgauge-measure" --help >/dev/null 2>&1 ||
      fail "$name: linkgauge-measure --help failed"
  fi
}

tested=0
for cpu in "$@"; do
  case "$cpu" in
    aarch64) triple=aarch64-linux-gnu qemu=aarch64 ;;
    armhf) triple=arm-linux-gnueabihf qemu=arm ;;
    mipsel) triple=mipsel-linux-gnu qemu=mipsel ;;
    riscv64) triple=riscv64-linux-gnu qemu=riscv64 ;;
    *) echo "ipk_test: no CPU $cpu" >&2; exit 2 ;;
  esac
  if ! command -v "$triple-g++" >/dev/null || ! command -v "qemu-$qemu-static" >/dev/null; then
    echo "ipk_test: $cpu's cross compiler or qemu is missing; left out"
    continue
  fi
  tested=$((tested + 1))
  paths=$("$top/scripts/cross.sh" "$cpu" 2>/dev/null)
  mapfile -t programs <<<"$paths"
  arch=$("$names" default "$cpu")
  ipk=$("$top/scripts/ipk.sh" "$cpu" "$work/$cpu" 2>"$work/$cpu.log") || {
    fail "scripts/ipk.sh $cpu: $(cat "$work/$cpu.log")"
    continue
  }
  check_package "$ipk" "$work/$cpu/unpacked" "$arch" "$qemu" "${programs[@]}"
  echo "ipk_test: $cpu: $(stat -c %s "$ipk") bytes, $arch"

  # The same inputs give the same bytes.
  again=$("$top/scripts/ipk.sh" "$cpu" "$work/$cpu-again" 2>/dev/null)
  cmp -s "$ipk" "$again" || fail "$cpu: a second build differs"

  # Every other name of the CPU is a package of the same binary.
  for other in $("$names" names "$cpu"); do
    [ "$other" != "$arch" ] || continue
    ipk=$("$top/scripts/ipk.sh" "$other" "$work/$cpu-names" 2>/dev/null) || { fail "scripts/ipk.sh $other failed"; continue; }
    [ "$(tar -xzOf "$ipk" ./control.tar.gz | tar -xzO ./control | sed -n 's/^Architecture: //p')" = "$other" ] ||
      fail "scripts/ipk.sh $other: wrong Architecture"
  done

  # A binary of another CPU is refused.
  case "$cpu" in aarch64) foreign=riscv64_riscv64 ;; *) foreign=aarch64_generic ;; esac
  status=0
  "$top/packaging/openwrt/make_ipk.sh" "$foreign" "$work/foreign" "${programs[0]}" >/dev/null 2>&1 || status=$?
  [ "$status" = 1 ] || fail "make_ipk.sh $foreign with the $cpu daemon exited $status"
done

# A name opkg would take for a CPU the builds cannot serve, and a made-up one, are refused.
for name in arm_cortex-a9 mipsel_mips32 all x86_64; do
  status=0
  "$top/scripts/ipk.sh" "$name" "$work/refused" >/dev/null 2>&1 || status=$?
  [ "$status" = 2 ] || fail "scripts/ipk.sh $name exited $status"
done

if [ "$tested" = 0 ]; then
  echo "ipk_test: no cross compiler installed; skipped"
  exit 77
fi
end_tally ipk_test
echo "ipk_test: passed for $tested CPU(s)"

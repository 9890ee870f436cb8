#!/usr/bin/env bash
# Builds linkgauge for a router CPU with Debian's cross compiler: static and stripped, the product alone.
# Usage: scripts/cross.sh aarch64|armhf|mipsel [build dir]   (default build/cross-ARCH)
# Prints the binary's path on standard output; everything else goes to standard error.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
arch=${1:-}
case "$arch" in
  aarch64 | armhf | mipsel) ;;
  *) echo "usage: scripts/cross.sh aarch64|armhf|mipsel [build dir]" >&2; exit 2 ;;
esac
dir=${2:-$top/build/cross-$arch}
triple=$(sed -n 's/^set(LINKGAUGE_TRIPLE \(.*\))$/\1/p' "$top/packaging/cross/$arch.cmake")
command -v "$triple-g++" >/dev/null || "$top/scripts/deps.sh" cross
if [ ! -f "$dir/build.ninja" ]; then
  (cd "$top" && cmake --preset "cross-$arch" -B "$dir") >&2
fi
jobs=$(nproc)
[ "$jobs" -le 2 ] || jobs=2
cmake --build "$dir" --target linkgauge --parallel "$jobs" >&2
echo "$dir/cmd/linkgauge/linkgauge"

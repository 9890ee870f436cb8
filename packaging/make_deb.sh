#!/usr/bin/env bash
# Assembles the Debian package from the built linkgauge and linkgauge-measure binaries and the files beside this script.
# Usage: packaging/make_deb.sh BINARY CLIENT OUTDIR   -> prints the path of the .deb on standard output.
# The binaries are stripped into the package; their library dependencies come from dpkg-shlibdeps.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
binary=$1
client=$2
out=$3

version=0.1.0~service-prototype-1
arch=$(dpkg --print-architecture)
mkdir -p "$out"
work=$(mktemp -d "$out/deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root

install -d -m 0755 "$root/usr/bin" "$root/lib/systemd/system" "$root/etc/default" \
  "$root/usr/share/man/man1" "$root/usr/share/doc/linkgauge" "$root/usr/share/lintian/overrides" "$root/DEBIAN"
install -m 0755 "$binary" "$root/usr/bin/linkgauge"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$root/usr/bin/linkgauge"
# The client ships with the service it measures: one version of both, and on a multi-WAN device it is what measures
# each link.
install -m 0755 "$client" "$root/usr/bin/linkgauge-measure"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$root/usr/bin/linkgauge-measure"
install -m 0644 "$here/linkgauge.service" "$root/lib/systemd/system/linkgauge.service"
# The defaults file holds the web password: root alone reads it.
install -m 0600 "$here/linkgauge.default" "$root/etc/default/linkgauge"
gzip -9n <"$here/linkgauge.1" >"$root/usr/share/man/man1/linkgauge.1.gz"
gzip -9n <"$here/linkgauge-measure.1" >"$root/usr/share/man/man1/linkgauge-measure.1.gz"
gzip -9n <"$here/deb/changelog" >"$root/usr/share/doc/linkgauge/changelog.Debian.gz"
install -m 0644 "$here/deb/copyright" "$root/usr/share/doc/linkgauge/copyright"
install -m 0644 "$here/deb/lintian-overrides" "$root/usr/share/lintian/overrides/linkgauge"
chmod 0644 "$root/usr/share/man/man1/linkgauge.1.gz" "$root/usr/share/man/man1/linkgauge-measure.1.gz" \
  "$root/usr/share/doc/linkgauge/changelog.Debian.gz"

# dpkg-shlibdeps reads the package's name from a debian/control in the directory it runs in.
mkdir -p "$work/debian"
printf 'Source: linkgauge\n\nPackage: linkgauge\nArchitecture: any\n' >"$work/debian/control"
depends=$(cd "$work" && dpkg-shlibdeps -O root/usr/bin/linkgauge root/usr/bin/linkgauge-measure 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
if [ -z "$depends" ]; then
  echo "make_deb: dpkg-shlibdeps found no dependencies" >&2
  exit 1
fi

for f in postinst prerm postrm; do install -m 0755 "$here/deb/$f" "$root/DEBIAN/$f"; done
install -m 0644 "$here/deb/conffiles" "$root/DEBIAN/conffiles"
size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" -e "s/@DEPENDS@/$depends/" \
  "$here/deb/control.in" >"$root/DEBIAN/control"
# dpkg keeps its own checksums of conffiles, so md5sums lists every other file.
(cd "$root" && find . -path ./DEBIAN -prune -o -path ./etc -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) \
  >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"

deb="$out/linkgauge_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >&2
echo "$deb"

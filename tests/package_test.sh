#!/usr/bin/env bash
# The Debian package as an operator gets it: built from BINARY, its control data and file list inspected, lintian
# run on it, then extracted and its binaries, unit, defaults file and manual pages checked with the system's tools.
# Usage: tests/package_test.sh BINARY CLIENT WORKDIR. Exits 77 (skipped) when the packaging tools are not installed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
binary=$(realpath "$1")
client_binary=$(realpath "$2")
work=$(realpath -m "$3")

source "$top/tests/support/tally.sh"
need_tools package_test dpkg-deb dpkg-shlibdeps lintian systemd-analyze mandoc groff

rm -rf "$work"
mkdir -p "$work"
deb=$("$top/packaging/make_deb.sh" "$binary" "$client_binary" "$work")

# Control data: shlibs-derived dependencies and nothing else, the defaults file as the one conffile.
info=$(dpkg-deb --info "$deb")
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = linkgauge ] || fail "Package is '$(field Package)'"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is '$(field Architecture)'"
[[ "$(field Version)" == 0.1.0~service-prototype-* ]] || fail "Version is '$(field Version)'"
depends=$(field Depends)
grep -q '^libc6 (>= ' <<<"$depends" || fail "Depends lacks libc6: '$depends'"
! grep -q 'libcurl' <<<"$depends" || fail "Depends names libcurl, which no program links: '$depends'"
! grep -q 'init-system-helpers\|systemd' <<<"$depends" || fail "Depends names more than libraries: '$depends'"
[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" = /etc/default/linkgauge ] || fail "conffiles: $info"

# File list: path, mode and owner of everything an operator relies on.
contents=$(dpkg-deb --contents "$deb")
expect_entry() {
  local mode=$1 path=$2
  grep -Eq "^$mode root/root +[0-9]+ [0-9-]+ [0-9:]+ \./$path\$" <<<"$contents" || fail "no $mode root/root ./$path"
}
expect_entry -rwxr-xr-x usr/bin/linkgauge
expect_entry -rwxr-xr-x usr/bin/linkgauge-measure
expect_entry -rw-r--r-- usr/share/man/man1/linkgauge-measure.1.gz
expect_entry -rw------- etc/default/linkgauge
expect_entry -rw-r--r-- lib/systemd/system/linkgauge.service
expect_entry -rw-r--r-- usr/share/man/man1/linkgauge.1.gz
expect_entry -rw-r--r-- usr/share/doc/linkgauge/copyright
expect_entry -rw-r--r-- usr/share/doc/linkgauge/changelog.Debian.gz

# Errors fail; the two warnings that stand (see the package's lintian overrides) are overridden, so any new one
# fails too.
lintian_status=0
lintian_out=$(lintian --fail-on error,warning "$deb" 2>&1) || lintian_status=$?
lintian_out=$(grep -v 'running with root privileges' <<<"$lintian_out" || true)
[ "$lintian_status" = 0 ] || fail "lintian: $lintian_out"

root=$work/root
dpkg-deb -x "$deb" "$root"
bin=$root/usr/bin/linkgauge

# The extracted binary runs and is stripped.
[ "$("$bin" version)" = '{"version":"0.1.0-service-prototype"}' ] || fail "version printed '$("$bin" version)'"
if readelf -S "$bin" | grep -q '\.symtab'; then fail "binary is not stripped"; fi
client=$root/usr/bin/linkgauge-measure
"$client" --help | grep -q -- '--via SET' || fail "linkgauge-measure --help printed '$("$client" --help 2>&1)'"
if readelf -S "$client" | grep -q '\.symtab'; then fail "linkgauge-measure is not stripped"; fi

# No built-in password: the shipped defaults leave it empty, and the unit's command line with those defaults ends
# with the daemon's own message and status 2, which the unit does not restart.
defaults=$root/etc/default/linkgauge
grep -qx 'LINKGAUGE_PASSWORD=' "$defaults" || fail "defaults file sets a password"
unit=$root/lib/systemd/system/linkgauge.service
status=0
err=$("$bin" serve --password "" --port 8765 --user admin --interface auto --bind-ip "" --mark "" 2>&1) || status=$?
[ "$status" = 2 ] || fail "serve without a password exited $status"
[ "$(head -n1 <<<"$err")" = "missing required flag: -password" ] || fail "serve without a password said: $err"
grep -qx 'RestartPreventExitStatus=2' "$unit" || fail "unit restarts on option errors"

# Every variable the unit hands to the daemon as an option is one the defaults file sets, and the other way round,
# but for the dashboard tests' settings, which the daemon reads from its environment itself. Their password files
# come from the unit, as credentials, and never from the defaults file.
test_vars="LINKGAUGE_LAN_PEER LINKGAUGE_LAN_USER LINKGAUGE_WAN_SERVER LINKGAUGE_WAN_USER"
used=$( (grep -o '\${LINKGAUGE_[A-Z_]*}' "$unit" | tr -d '${}'; tr ' ' '\n' <<<"$test_vars") | sort -u)
set_vars=$(grep -o '^LINKGAUGE_[A-Z_]*=' "$defaults" | tr -d = | sort -u)
[ "$used" = "$set_vars" ] || fail "unit uses [$(echo $used)], defaults file sets [$(echo $set_vars)]"
for v in LINKGAUGE_WAN_SERVER LINKGAUGE_LAN_PEER; do
  grep -qx "$v=" "$defaults" || fail "defaults file does not leave $v unset"
done
for c in wan lan; do
  grep -qx "LoadCredential=linkgauge-$c-password" "$unit" || fail "unit does not load the $c password credential"
  grep -q "LINKGAUGE_${c^^}_PASSWORD_FILE=%d/linkgauge-$c-password" "$unit" || fail "unit does not point at the $c credential"
done

# The unit verifies against the extracted binary and manual page, and its exposure stays at 2.0 or below.
sed "s|=/usr/bin/linkgauge |=$bin |" "$unit" >"$work/linkgauge.service"
quiet() {
  local what=$1 out
  shift
  if ! out=$("$@" 2>&1) || [ -n "$out" ]; then fail "$what: $out"; fi
}
quiet "systemd-analyze verify" env MANPATH="$root/usr/share/man" systemd-analyze verify "$work/linkgauge.service"
exposure=$(systemd-analyze security --offline=true --no-pager "$work/linkgauge.service" 2>&1 |
  sed -n 's/.*Overall exposure level for linkgauge.service: \([0-9.]*\).*/\1/p')
echo "systemd-analyze security: exposure ${exposure:-unknown}"
awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 2.0) }' || fail "exposure ${exposure:-unknown} is above 2.0"

# The manual page renders without a warning under both formatters.
page=$work/linkgauge.1
gzip -dc "$root/usr/share/man/man1/linkgauge.1.gz" >"$page"
quiet "mandoc -T lint" mandoc -T lint "$page"
quiet "groff -ww -z" groff -ww -z -man "$page"
# Each serve option and its default appear on the page.
for text in '\-\-password' '\-\-user' '\-\-port' '\-\-interface' '\-\-bind\-ip' '\-\-mark' '.BR admin .' '.BR 8765 .' \
  '.BR auto .' '/etc/default/linkgauge' 'LINKGAUGE_WAN_SERVER' 'LINKGAUGE_WAN_USER' 'LINKGAUGE_WAN_PASSWORD_FILE' \
  'LINKGAUGE_LAN_PEER' 'LINKGAUGE_LAN_USER' 'LINKGAUGE_LAN_PASSWORD_FILE' 'CAP_NET_ADMIN' 'CAP_NET_RAW' \
  '/etc/credstore/linkgauge\-wan\-password'; do
  grep -qF -- "$text" "$page" || fail "manual page lacks $text"
done

# The client's page too, with each of its options.
client_page=$work/linkgauge-measure.1
gzip -dc "$root/usr/share/man/man1/linkgauge-measure.1.gz" >"$client_page"
quiet "mandoc -T lint (linkgauge-measure)" mandoc -T lint "$client_page"
quiet "groff -ww -z (linkgauge-measure)" groff -ww -z -man "$client_page"
for text in '\-\-user' '\-\-password\-file' '\-\-streams' '\-\-upload\-bytes' '\-\-json' '\-\-interface' \
  '\-\-bind\-ip' '\-\-mark' '\-\-via' 'CAP_NET_ADMIN' 'CAP_NET_RAW' 'LINKGAUGE_PASSWORD'; do
  grep -qF -- "$text" "$client_page" || fail "linkgauge-measure manual page lacks $text"
done

end_tally package_test
echo "package_test: $deb passed"

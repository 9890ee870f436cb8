#!/usr/bin/env bash
# A router CPU's build under qemu-user, emulating the CPU its default OpenWrt architecture names: scripts/cross.sh
# builds both programs (static, stripped), then their form, the daemon's command line and the client's --help.
# Given the host-built tests and the host daemon, also the black-box tests pointed at the emulated daemon, the
# static resolver against dnsmasq, and a short measurement by the emulated client of the host daemon over loopback.
# Usage: tests/cross_test.sh aarch64|armhf|mipsel|riscv64 [BLACKBOX_TEST FAULT_TEST HOST_DAEMON]
# Exits 77 (skipped) when the cross compiler or qemu is not installed.
#
# Left out under emulation: the fault and load cases that read the service's own descriptors, resident memory or
# CPU time from /proc (under qemu-user those are the emulator's, its translation cache and translation work
# included), the one that reads the password's place in /proc/PID/cmdline (qemu's own arguments), or that bound
# rates and waits (10,000 connections, slow peers, a one-minute soak). The two fault cases that check replies and
# a descriptor balance only (vanishing clients, hostile framing) run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
usage="usage: tests/cross_test.sh aarch64|armhf|mipsel|riscv64 [BLACKBOX_TEST FAULT_TEST HOST_DAEMON]"
[ $# = 1 ] || [ $# = 4 ] || { echo "$usage" >&2; exit 2; }
arch=$1
case "$arch" in
  aarch64) triple=aarch64-linux-gnu qemu=aarch64 machine=AArch64 cpu=cortex-a53 ;;
  armhf) triple=arm-linux-gnueabihf qemu=arm machine=ARM cpu=cortex-a7 ;;
  mipsel) triple=mipsel-linux-gnu qemu=mipsel machine="MIPS R3000" cpu=24Kf ;;
  riscv64) triple=riscv64-linux-gnu qemu=riscv64 machine=RISC-V cpu=sifive-u54 ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
source "$top/tests/support/tally.sh"
need_tools cross_test "$triple-g++" "qemu-$qemu-static"
export QEMU_CPU=$cpu


built=$(nice -n 10 "$top/scripts/cross.sh" "$arch")
mapfile -t programs <<<"$built"
binary=${programs[0]}
client=${programs[1]}
dir=${binary%/cmd/linkgauge/linkgauge}

# Static (no interpreter, no dynamic section), stripped, for the right CPU, and within the 2 MiB budget each.
for program in "${programs[@]}"; do
  name=${program##*/}
  headers=$(readelf -h -l -S "$program")
  grep -q "Machine: *$machine\$" <<<"$headers" || fail "$name not built for $machine: $(grep Machine: <<<"$headers")"
  if grep -q 'INTERP\|DYNAMIC' <<<"$headers"; then fail "$name not linked statically"; fi
  if grep -q '\.symtab' <<<"$headers"; then fail "$name not stripped"; fi
  size=$(stat -c %s "$program")
  echo "cross_test: $arch $name is $size bytes"
  [ "$size" -le $((2 * 1024 * 1024)) ] || fail "$name: $size bytes is more than 2 MiB"
done

# The command line under the emulator: the answering commands and the refusal to serve without a password.
run() { "qemu-$qemu-static" "$@"; }
expect_run() {
  local want_status=$1 want_out=$2 status=0 out
  shift 2
  out=$(run "$binary" "$@" 2>/dev/null) || status=$?
  [ "$status" = "$want_status" ] && [ "$out" = "$want_out" ] ||
    fail "linkgauge $* exited $status printing '$out' (want $want_status, '$want_out')"
}
v='"version":"0.1.0-service-prototype"'
expect_run 0 "{$v}" version
expect_run 0 "{\"running\":false,$v}" status
expect_run 0 "{\"stopped\":true,$v}" stop
expect_run 1 "{\"error\":\"missing command\",$v}"
expect_run 1 "{\"command\":\"Version\",\"error\":\"unsupported command\",$v}" Version
status=0
err=$(run "$binary" serve 2>&1) || status=$?
[ "$status" = 2 ] && [ "$(head -n1 <<<"$err")" = "missing required flag: -password" ] ||
  fail "serve without a password exited $status saying: $err"
if [ -n "$client" ]; then
  status=0
  out=$(run "$client" --help 2>&1) || status=$?
  [ "$status" = 0 ] && grep -q -- '--via' <<<"$out" || fail "linkgauge-measure --help exited $status printing: $out"
fi

if [ $# = 4 ]; then
  blackbox=$(realpath "$2")
  fault=$(realpath "$3")
  host_daemon=$(realpath "$4")
  # The black-box tests run the wrapper in place of the host binary; it keeps its PID through exec, so the tests
  # signal and reap the emulated service as they would the real one.
  wrapper=$(dirname "$binary")/linkgauge-under-qemu
  printf '#!/bin/sh\nexec qemu-%s-static '"'%s'"' "$@"\n' "$qemu" "$binary" >"$wrapper"
  chmod +x "$wrapper"
  # /proc/PID/cmdline of an emulated process shows the arguments qemu was started with, not the guest's own copy,
  # so the check that the password is overwritten there means nothing under qemu-user.
  LINKGAUGE_TEST_BINARY=$wrapper "$blackbox" --gtest_filter='-blackboxSecrets.PasswordIsNotReadableInTheProcessArguments' ||
    fail "black-box tests under qemu-$qemu-static"
  LINKGAUGE_TEST_BINARY=$wrapper "$fault" --gtest_filter='*VanishingClients*:*HostileFraming*' ||
    fail "fault cases under qemu-$qemu-static"

  # The static build resolves names against a real name server, with none of the C library's NSS modules.
  # Needs root for the network namespaces; the namespace test skips (77) without.
  nice -n 10 cmake --build "$dir" --target lkg_resolve_name --parallel 2 >&2
  dns_status=0
  LINKGAUGE_NETNS_PREFIX=${LINKGAUGE_NETNS_PREFIX:-lkgx} "$top/tests/resolve_dns_test.sh" \
    "$dir/resolve/lkg_resolve_name" "qemu-$qemu-static" || dns_status=$?
  [ "$dns_status" = 0 ] || [ "$dns_status" = 77 ] || fail "the resolver under qemu-$qemu-static"

  if [ -n "$client" ]; then
    # The emulated client measures the host daemon over loopback, one second each way: every phase finishes and
    # moves bytes, and the service counted every byte sent.
    daemon_pid=
    trap '[ -z "$daemon_pid" ] || kill "$daemon_pid" 2>/dev/null || true' EXIT
    for _ in 1 2 3 4 5; do
      port=$((20000 + RANDOM % 40000))
      "$host_daemon" serve --password secret --port "$port" 2>/dev/null &
      daemon_pid=$!
      for _ in $(seq 50); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break 2; fi
        kill -0 "$daemon_pid" 2>/dev/null || break
        sleep 0.1
      done
      kill "$daemon_pid" 2>/dev/null || true
      wait "$daemon_pid" 2>/dev/null || true
      daemon_pid=
    done
    if [ -z "$daemon_pid" ]; then
      fail "the host daemon did not start listening on a free loopback port"
    else
      status=0
      report=$(LINKGAUGE_PASSWORD=secret timeout 120 "qemu-$qemu-static" "$client" --streams 2 --seconds 1 --json \
        "http://127.0.0.1:$port") || status=$?
      if [ "$status" != 0 ] || ! jq -e '(has("unfinished") | not) and .download_bytes > 0 and .upload_bytes > 0
          and .upload_received_bytes == .upload_bytes' <<<"$report" >/dev/null; then
        fail "the emulated client's measurement exited $status reporting: $report"
      fi
      kill "$daemon_pid"
      wait "$daemon_pid" 2>/dev/null || true
      daemon_pid=
    fi
  fi
fi

end_tally cross_test "$arch"
echo "cross_test: $arch passed"

#!/usr/bin/env bash
# The resolver against a real name server: dnsmasq in one network namespace with fixed records (A, AAAA, a CNAME,
# a name of 40 addresses that does not fit a UDP reply, NXDOMAIN for the rest of its zone), the resolver in
# another, whose /etc/resolv.conf and /etc/hosts are the ones `ip netns exec` mounts from /etc/netns/NAME. Each
# answer must be the records configured, and what dig gets from the same server when dig is there.
# Usage: tests/resolve_dns_test.sh RESOLVE_NAME [EMULATOR]   (EMULATOR runs a cross-built RESOLVE_NAME: qemu-*-static)
# Exit 77 (skipped) without root, ip or dnsmasq. LINKGAUGE_NETNS_PREFIX names the namespaces and links (default
# lkgr); the PID makes them unique, and they and /etc/netns/NAME are removed on every way out.
set -euo pipefail
program=$(realpath "$1")
emulator=${2:-}

skip() {
  echo "resolve_dns_test: $*; skipped"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "network namespaces need root"
command -v ip >/dev/null || skip "ip is missing"
dnsmasq=$(command -v dnsmasq || true)
[ -n "$dnsmasq" ] || [ -x /usr/sbin/dnsmasq ] || skip "dnsmasq is missing (scripts/deps.sh test installs it)"
dnsmasq=${dnsmasq:-/usr/sbin/dnsmasq}

prefix=${LINKGAUGE_NETNS_PREFIX:-lkgr}
server_ns=${prefix}d$$
client_ns=${prefix}c$$
server_if=${prefix}a$$
client_if=${prefix}b$$
server4=10.219.0.1
server6=fd00:219::1
# On the link but never answering: its queries time out.
absent4=10.219.0.77
zone=lkg.test
scratch=$(mktemp -d)
dnsmasq_pid=

cleanup() {
  if [ -n "$dnsmasq_pid" ]; then
    kill "$dnsmasq_pid" 2>/dev/null || true
    wait "$dnsmasq_pid" 2>/dev/null || true
  fi
  ip netns del "$server_ns" 2>/dev/null || true
  ip netns del "$client_ns" 2>/dev/null || true
  rm -rf "/etc/netns/$client_ns" "$scratch"
  rmdir /etc/netns 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 1' INT TERM

source "$(dirname "$0")/support/tally.sh"

ip netns add "$server_ns" 2>/dev/null || skip "cannot create a network namespace"
ip netns add "$client_ns"
ip link add "$server_if" type veth peer name "$client_if"
ip link set "$server_if" netns "$server_ns"
ip link set "$client_if" netns "$client_ns"
ip -n "$server_ns" addr add $server4/24 dev "$server_if"
ip -n "$client_ns" addr add 10.219.0.2/24 dev "$client_if"
ip -n "$server_ns" addr add $server6/64 dev "$server_if" nodad
ip -n "$client_ns" addr add fd00:219::2/64 dev "$client_if" nodad
for ns in "$server_ns" "$client_ns"; do ip -n "$ns" link set lo up; done
ip -n "$server_ns" link set "$server_if" up
ip -n "$client_ns" link set "$client_if" up

# The records. A hosts-format file gives a name several addresses; --local makes every other name of the zone
# NXDOMAIN, and nothing is forwarded anywhere.
{
  for i in $(seq 1 40); do echo "192.0.2.$((100 + i)) big.$zone"; done
  echo "192.0.2.21 multi.$zone"
  echo "192.0.2.22 multi.$zone"
  echo "2001:db8::21 multi.$zone"
} >"$scratch/records"
ip netns exec "$server_ns" "$dnsmasq" --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
  --pid-file= --user=root --bind-interfaces --listen-address=$server4,$server6 --port=53 --local=/$zone/ \
  --addn-hosts="$scratch/records" \
  --host-record=www.$zone,192.0.2.10,2001:db8::10 \
  --host-record=v4only.$zone,192.0.2.30 \
  --host-record=fromhosts.$zone,192.0.2.99 \
  --cname=alias.$zone,www.$zone \
  --cname=chain.$zone,alias.$zone \
  --log-queries --log-facility="$scratch/dnsmasq.log" 2>"$scratch/dnsmasq.err" &
dnsmasq_pid=$!

mkdir -p "/etc/netns/$client_ns"
printf '127.0.0.1 localhost\n10.219.0.99 fromhosts.%s fh\n' $zone >"/etc/netns/$client_ns/hosts"
use_servers() {
  {
    for s in "$@"; do echo "nameserver $s"; done
    echo "search $zone"
    echo "options timeout:1 attempts:1"
  } >"/etc/netns/$client_ns/resolv.conf"
}
use_servers $server4

# What the resolver prints for NAME (with -4 or -6 before it), sorted; "error: TEXT" when it fails.
resolved() {
  local out
  if out=$(ip netns exec "$client_ns" $emulator "$program" "$@" 2>&1); then
    printf '%s\n' "$out" | sort
  else
    echo "error: $out"
  fi
}

up=
for _ in $(seq 1 50); do
  if [ "$(resolved -4 www.$zone)" = 192.0.2.10 ]; then
    up=1
    break
  fi
  sleep 0.1
done
[ -n "$up" ] || { cat "$scratch/dnsmasq.err"; echo "FAIL: dnsmasq did not come up"; exit 1; }

have_dig=
command -v dig >/dev/null && have_dig=1
# dig's addresses of NAME for TYPE from SERVER, sorted, the CNAME lines left out.
dug() {
  ip netns exec "$client_ns" dig +short +tries=1 +time=2 @"$3" "$1" "$2" | grep -v '\.$' | sort || true
}

expect() {  # NAME FLAG WANT...: the resolver's sorted lines must be WANT (sorted), one a line
  local name=$1 flag=$2
  shift 2
  local want got
  want=$(printf '%s\n' "$@" | sort)
  if [ -n "$flag" ]; then got=$(resolved "$flag" "$name"); else got=$(resolved "$name"); fi
  if [ "$got" = "$want" ]; then
    echo "ok: $name ${flag:-any}: $(echo $got)"
  else
    fail "$name ${flag:-any}: got [$(echo $got)], want [$(echo $want)]"
  fi
}

expect www.$zone "" 192.0.2.10 2001:db8::10
expect www.$zone -4 192.0.2.10
expect www.$zone -6 2001:db8::10
expect multi.$zone "" 192.0.2.21 192.0.2.22 2001:db8::21
expect alias.$zone -4 192.0.2.10
expect chain.$zone "" 192.0.2.10 2001:db8::10
expect www "" 192.0.2.10 2001:db8::10                     # through the search list
expect www.$zone. -6 2001:db8::10                         # absolute: no search
expect v4only.$zone -6 "error: cannot resolve v4only.$zone: no IPv6 address"
expect nothere.$zone "" "error: cannot resolve nothere.$zone: no such host"
expect fromhosts.$zone "" 10.219.0.99                     # the hosts file before the name servers
expect FH -4 10.219.0.99
expect localhost -4 127.0.0.1
expect 192.0.2.200 "" 192.0.2.200
expect_big=()
for i in $(seq 1 40); do expect_big+=("192.0.2.$((100 + i))"); done
expect big.$zone -4 "${expect_big[@]}"                    # truncated over UDP: the whole answer over TCP
grep -q "query\[A\] big.$zone from 10.219.0.2" "$scratch/dnsmasq.log" || fail "dnsmasq logged no query for big"

if [ -n "$have_dig" ]; then
  for name in www multi alias chain v4only big nothere; do
    for type in A AAAA; do
      flag=-4
      [ $type = AAAA ] && flag=-6
      theirs=$(dug $name.$zone $type $server4)
      ours=$(resolved $flag $name.$zone)
      case "$ours" in error:*) ours= ;; esac
      if [ "$ours" = "$theirs" ]; then
        echo "ok: $name.$zone $type as dig: $(echo $theirs)"
      else
        fail "$name.$zone $type: ours [$(echo $ours)], dig [$(echo $theirs)]"
      fi
    done
  done
  # Without EDNS the big answer does not fit a UDP reply: so the resolver's forty came over TCP.
  ip netns exec "$client_ns" dig +noedns +ignore +tries=1 @$server4 big.$zone A | grep -q 'flags:.* tc' ||
    fail "dnsmasq did not truncate the big answer over UDP"
else
  echo "dig is missing: compared with the configured records only"
fi

# An IPv6 name server; a silent first server costs its timeout, then the second answers.
use_servers $server6
expect www.$zone "" 192.0.2.10 2001:db8::10
use_servers $absent4 $server4
started=$(date +%s%N)
expect www.$zone -4 192.0.2.10
took_ms=$((($(date +%s%N) - started) / 1000000))
[ $took_ms -ge 1000 ] || fail "the silent first server was not waited for (${took_ms} ms)"
use_servers $absent4
expect www.$zone -4 "error: cannot resolve www.$zone: the name servers did not answer (tried $absent4)"

end_tally resolve_dns_test
echo "resolve_dns_test: all answers match"

#!/usr/bin/env bash
# The measuring client across a link of known rate: two network namespaces joined by a veth pair, each end
# shaped by tbf to RATE_MBIT, the service in one, the client in the other. The download and the upload must
# come within 10% of the shaped rate's TCP goodput, and the run must end within its two windows plus a margin.
# Usage: tests/measure_link_test.sh LINKGAUGE LINKGAUGE_MEASURE
# Exit 77 (skipped) without root or without ip/tc. LINKGAUGE_NETNS_PREFIX names the namespaces (default lkgm);
# the PID makes them unique, and they are removed on every way out.
set -euo pipefail

service=$1
client=$2
prefix=${LINKGAUGE_NETNS_PREFIX:-lkgm}
rate_mbit=50
seconds=4
streams=2
# Two windows, login, idle round trips, the upload's last replies and a loaded machine's start-up.
run_margin_s=15
port=8765

skip() {
  echo "skipped: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "network namespaces need root"
command -v ip >/dev/null && command -v tc >/dev/null || skip "ip or tc is missing"

server_ns=${prefix}s$$
client_ns=${prefix}c$$
server_if=${prefix}a$$
client_if=${prefix}b$$
service_pid=

cleanup() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  # Deleting a namespace deletes the veth end inside it, and with it the pair.
  ip netns del "$server_ns" 2>/dev/null || true
  ip netns del "$client_ns" 2>/dev/null || true
}
trap cleanup EXIT
trap "exit 130" INT TERM

ip netns add "$server_ns" 2>/dev/null || skip "cannot create a network namespace"
ip netns add "$client_ns"
ip link add "$server_if" type veth peer name "$client_if"
ip link set "$server_if" netns "$server_ns"
ip link set "$client_if" netns "$client_ns"
ip -n "$server_ns" addr add 10.218.0.1/24 dev "$server_if"
ip -n "$client_ns" addr add 10.218.0.2/24 dev "$client_if"
for ns in "$server_ns" "$client_ns"; do ip -n "$ns" link set lo up; done
ip -n "$server_ns" link set "$server_if" up
ip -n "$client_ns" link set "$client_if" up
# Each direction shaped where it leaves: the download at the server's end, the upload at the client's.
tc -n "$server_ns" qdisc add dev "$server_if" root tbf rate ${rate_mbit}mbit burst 64kb latency 20ms
tc -n "$client_ns" qdisc add dev "$client_if" root tbf rate ${rate_mbit}mbit burst 64kb latency 20ms

ip netns exec "$server_ns" "$service" serve --password secret --port $port 2>/dev/null &
service_pid=$!
up=
for _ in $(seq 1 100); do
  if ip netns exec "$client_ns" bash -c "exec 3<>/dev/tcp/10.218.0.1/$port" 2>/dev/null; then
    up=1
    break
  fi
  sleep 0.1
done
[ -n "$up" ] || { echo "FAIL: the service did not come up"; exit 1; }

started=$(date +%s%N)
out=$(ip netns exec "$client_ns" env LINKGAUGE_PASSWORD=secret "$client" --streams $streams --seconds $seconds \
  --json "http://10.218.0.1:$port")
took_ms=$((($(date +%s%N) - started) / 1000000))
echo "$out"

figure() {
  local value
  value=$(printf '%s' "$out" | grep -o "\"$1\":[0-9]*" | cut -d: -f2)
  [ -n "$value" ] || { echo "FAIL: no $1 in the report"; exit 1; }
  echo "$value"
}

# tbf counts whole Ethernet frames: 1514 bytes carry 1448 of TCP payload (1500 MTU, IP, TCP with timestamps).
goodput=$((rate_mbit * 1000000 * 1448 / 1514))
status=0
for direction in download upload; do
  got=$(figure ${direction}_bits_per_sec)
  pct=$((got * 100 / goodput))
  echo "$direction: $got bit/s, ${pct}% of the shaped goodput $goodput"
  if [ "$pct" -lt 90 ] || [ "$pct" -gt 110 ]; then
    echo "FAIL: $direction is not within 10% of the shaped goodput"
    status=1
  fi
done
limit_ms=$(((2 * seconds + run_margin_s) * 1000))
echo "the run took $took_ms ms (limit $limit_ms)"
if [ "$took_ms" -gt "$limit_ms" ]; then
  echo "FAIL: the run took longer than its windows plus $run_margin_s s"
  status=1
fi
exit $status

#!/usr/bin/env bash
# Steady-window rates against a link of known goodput, run after run: a device namespace joined to a server
# namespace by two veth links, each direction of each shaped by tbf to 20 Mbit/s with a 20 ms queue. A loop of
# short runs over the first link cycles through 1, 2 and 4 streams, AUTO_RUNS (default 2) runs let the ramp
# choose the streams (--streams auto), then one --via run measures both links with 5 s windows. Every steady-window rate must lie within 0.95-1.01 of the link's TCP goodput; each run's ratios are
# printed. Usage: tests/steady_rate_test.sh SERVICE CLIENT. RUNS (default 10) and RUN_SECONDS (default 3) size the
# loop. Exit 77 (skipped) without root or ip/tc. LINKGAUGE_NETNS_PREFIX names the namespaces and links (default
# lkgs); the PID makes them unique, and they are removed on every way out.
set -euo pipefail

service=$1
client=$2
prefix=${LINKGAUGE_NETNS_PREFIX:-lkgs}
runs=${RUNS:-10}
run_seconds=${RUN_SECONDS:-3}
auto_runs=${AUTO_RUNS:-2}
# "report" prints a ratio outside the bounds without failing on it: a sanitizer's client is several times slower
# and its figures are not the product's, so its runs check that the client runs clean; the release build's runs
# check the bounds.
bounds=${LINKGAUGE_RATE_BOUNDS:-check}
# The ramp's longest direction.
ramp_seconds=12
via_seconds=5
rate_mbit=20
# tbf counts whole Ethernet frames: 1514 bytes carry 1448 of TCP payload (1500 MTU, IP, TCP with timestamps).
goodput=$((rate_mbit * 1000000 * 1448 / 1514))
least=0.95
most=1.01
# Both windows, login, idle round trips and the upload's last replies, on a loaded machine.
run_margin_s=20
password=steady-secret
port=$((20000 + RANDOM % 20000))

skip() {
  echo "skipped: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "network namespaces need root"
command -v ip >/dev/null && command -v tc >/dev/null || skip "ip or tc is missing"

dev=${prefix}d$$
srv=${prefix}s$$
service_pid=
client_pid=
cleanup() {
  [ -z "$client_pid" ] || kill "$client_pid" 2>/dev/null || true
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  # Deleting a namespace deletes the veth ends inside it, and with them the pairs.
  ip netns del "$dev" 2>/dev/null || true
  ip netns del "$srv" 2>/dev/null || true
}
trap cleanup EXIT
trap "exit 130" INT TERM

ip netns add "$dev" 2>/dev/null || skip "cannot create a network namespace"
ip netns add "$srv"
in_dev() { ip netns exec "$dev" "$@"; }
in_srv() { ip netns exec "$srv" "$@"; }
in_dev ip link set lo up
in_srv ip link set lo up
# The service on an address of its own, reached over either link.
in_srv ip addr add 10.217.9.9/32 dev lo
for n in 1 2; do
  ip link add "${prefix}w$n" netns "$dev" type veth peer name "${prefix}s$n" netns "$srv"
  in_dev ip addr add "10.217.$n.2/24" dev "${prefix}w$n"
  in_srv ip addr add "10.217.$n.1/24" dev "${prefix}s$n"
  in_dev ip link set "${prefix}w$n" up
  in_srv ip link set "${prefix}s$n" up
  # Each direction shaped where it leaves: the download at the server's end, the upload at the client's.
  in_srv tc qdisc add dev "${prefix}s$n" root tbf rate ${rate_mbit}mbit burst 32kb latency 20ms
  in_dev tc qdisc add dev "${prefix}w$n" root tbf rate ${rate_mbit}mbit burst 32kb latency 20ms
done
in_dev ip route add default via 10.217.1.1 dev "${prefix}w1"
in_dev ip route add default via 10.217.2.1 dev "${prefix}w2" table 102
# A socket bound to a device still looks its route up in the tables; this rule gives it the second link's.
in_dev ip rule add oif "${prefix}w2" table 102

# Started directly, not through in_srv, so that $! is the service itself (ip netns exec execs it).
ip netns exec "$srv" "$service" serve --password "$password" --port $port >/dev/null 2>&1 &
service_pid=$!
url=http://10.217.9.9:$port
up=
for _ in $(seq 100); do
  if in_dev bash -c "exec 3<>/dev/tcp/10.217.9.9/$port" 2>/dev/null; then
    up=1
    break
  fi
  sleep 0.1
done
[ -n "$up" ] || { echo "FAIL: the service did not come up"; exit 1; }

status=0
worst=
# check LABEL JSON: prints the steady-window ratios of one document and fails any outside the bounds.
check() {
  local label=$1 doc=$2
  local line=$label
  for direction in download upload; do
    local got
    got=$(printf '%s' "$doc" | grep -o "\"${direction}_bits_per_sec\":[0-9]*" | cut -d: -f2)
    if [ -z "$got" ]; then
      echo "FAIL: $label: no ${direction}_bits_per_sec in: $doc"
      status=1
      continue
    fi
    local ratio
    ratio=$(awk -v g="$got" -v l="$goodput" 'BEGIN { printf "%.4f", g / l }')
    line="$line $direction $ratio"
    if ! awk -v r="$ratio" -v a=$least -v b=$most 'BEGIN { exit !(r >= a && r <= b) }'; then
      if [ "$bounds" = report ]; then
        line="$line (out, not checked: LINKGAUGE_RATE_BOUNDS=report)"
      else
        line="$line (OUT)"
        status=1
      fi
    fi
    worst=$(awk -v r="$ratio" -v w="${worst:-1}" 'BEGIN { d = r > 1 ? r - 1 : 1 - r; e = w > 1 ? w - 1 : 1 - w;
      print (d > e ? r : w) }')
  done
  echo "$line"
}

# measure SECONDS STREAMS ARGS...: one run in the device namespace; sets out and rc. STREAMS auto runs the ramp,
# which ends each direction itself within ramp_seconds.
measure() {
  local seconds=$1 streams=$2
  shift 2
  local window=(--seconds "$seconds")
  if [ "$streams" = auto ]; then
    seconds=$ramp_seconds
    window=()
  fi
  rc=0
  out=$(LINKGAUGE_PASSWORD=$password timeout $((2 * seconds * 2 + run_margin_s)) ip netns exec "$dev" "$client" \
    --streams "$streams" "${window[@]}" --json "$@" "$url" 2>/dev/null) || rc=$?
}

echo "link goodput $goodput bit/s; steady-window ratios must lie within $least-$most"
stream_counts=(1 2 4)
for run in $(seq 1 "$runs"); do
  streams=${stream_counts[$(((run - 1) % 3))]}
  measure "$run_seconds" "$streams"
  if [ "$rc" -ne 0 ]; then
    echo "FAIL: run $run ($streams streams) exited $rc: $out"
    status=1
    continue
  fi
  check "run $run ($streams streams, ${run_seconds} s):" "$out"
done

for run in $(seq 1 "$auto_runs"); do
  measure 0 auto
  if [ "$rc" -ne 0 ]; then
    echo "FAIL: auto run $run exited $rc: $out"
    status=1
    continue
  fi
  streams_used=$(printf '%s' "$out" | grep -o '"\(download\|upload\)_streams":[0-9]*' | tr '\n' ' ')
  check "auto run $run (${streams_used% }):" "$out"
done

measure $via_seconds 2 --via "interface=${prefix}w1" --via "interface=${prefix}w2"
if [ "$rc" -ne 0 ]; then
  echo "FAIL: the --via run exited $rc: $out"
  status=1
else
  n=0
  while IFS= read -r doc; do
    n=$((n + 1))
    check "--via WAN $n (2 streams, ${via_seconds} s):" "$doc"
  done <<<"$out"
  [ "$n" -eq 2 ] || { echo "FAIL: the --via run printed $n documents, not 2"; status=1; }
fi
echo "worst ratio: $worst"
exit $status

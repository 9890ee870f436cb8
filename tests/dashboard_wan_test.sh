#!/usr/bin/env bash
# The dashboard's tests measuring for real: a device namespace joined to a server namespace by two veth links, each
# shaped with tbf both ways (50 and 10 Mbit/s), the main table over the first link and route mark 0x2 (and the
# second device) policy-routed over the second. The device runs the daemon with the second daemon, in the server
# namespace, as its measurement server; the WAN test by mark must read the second link's goodput both ways, within
# 5% and never over it, while the first link carries nothing of it. Then: a start during a test, a stop during a
# test, a server that refuses the login, a mark without its capability, the LAN client against the peer, the LAN
# server's counts of another daemon's client test, the unconfigured daemon's records byte for byte, and a test by
# host name whose name server never answers, which must not hold up the daemon's other requests meanwhile.
# Usage: tests/dashboard_wan_test.sh LINKGAUGE. Exits 77 (skipped) when not root or without ip, tc, curl or jq.
set -euo pipefail
service=$(realpath "$1")

if [ "$(id -u)" != 0 ]; then
  echo "dashboard_wan_test: needs root for network namespaces; skipped"
  exit 77
fi
for tool in ip tc curl jq setpriv; do
  command -v "$tool" >/dev/null || {
    echo "dashboard_wan_test: $tool is missing; skipped"
    exit 77
  }
done

rate1_mbit=50
rate2_mbit=10
port=8765
# The tests' windows, shortened for the suite; the product's are 10 s. With 4 s the steady window is under 3 s,
# where a stall at its edge weighs too much on a 10 Mbit/s link.
window_s=6
# Everything a test may take: its two windows and its overrun, and a loaded machine's start.
test_limit_s=$((2 * window_s + 40))
# Neighbour discovery and router solicitations that may cross an idle link during one test.
stray_bytes=4096
server_password=server-pw-5c1e
device_password=device-pw-90ab

prefix=${LINKGAUGE_NETNS_PREFIX:-lkgd}
dev=${prefix}d$$
srv=${prefix}s$$
pids=()
scratch=$(mktemp -d)

cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$dev" 2>/dev/null || true
  ip netns del "$srv" 2>/dev/null || true
  rm -rf "/etc/netns/$dev" "$scratch"
  rmdir /etc/netns 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 1' INT TERM

source "$(dirname "$0")/support/tally.sh"

# A run that was killed outright (no trap runs on SIGKILL) leaves its namespaces: those whose PID is gone go now.
for stale in $(ip netns list 2>/dev/null | grep -o "^${prefix}[ds][0-9]*" || true); do
  kill -0 "${stale#"${prefix}"?}" 2>/dev/null || { ip netns del "$stale" 2>/dev/null || true; rm -rf "/etc/netns/$stale"; }
done

if ! ip netns add "$dev" 2>/dev/null; then
  echo "dashboard_wan_test: ip netns does not work here; skipped"
  exit 77
fi
ip netns add "$srv"
in_dev() { ip netns exec "$dev" "$@"; }
in_srv() { ip netns exec "$srv" "$@"; }

in_dev ip link set lo up
in_srv ip link set lo up
in_dev sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
in_srv ip addr add 10.33.9.9/32 dev lo

burst_bytes=32768
shape() { ip netns exec "$1" tc qdisc add dev "$2" root tbf rate "$3mbit" burst $burst_bytes latency 50ms; }
for n in 1 2; do
  ip link add "${prefix}w$n" netns "$dev" type veth peer name "${prefix}s$n" netns "$srv"
  in_dev ip addr add "10.33.$n.2/24" dev "${prefix}w$n"
  in_srv ip addr add "10.33.$n.1/24" dev "${prefix}s$n"
  in_dev sysctl -qw "net.ipv4.conf.${prefix}w$n.rp_filter=0"
  in_dev ip link set "${prefix}w$n" up
  in_srv ip link set "${prefix}s$n" up
done
shape "$dev" ${prefix}w1 $rate1_mbit
shape "$srv" ${prefix}s1 $rate1_mbit
shape "$dev" ${prefix}w2 $rate2_mbit
shape "$srv" ${prefix}s2 $rate2_mbit

in_dev ip route add default via 10.33.1.1 dev ${prefix}w1
in_dev ip route add default via 10.33.2.1 dev ${prefix}w2 src 10.33.2.2 table 102
in_dev ip rule add fwmark 0x2 table 102
in_dev ip rule add oif ${prefix}w2 table 102

printf '%s\n' "$server_password" >"$scratch/server-pw"
printf '%s\n' "$device_password" >"$scratch/device-pw"
printf 'not-the-password\n' >"$scratch/wrong-pw"
chmod 644 "$scratch"/*-pw
chmod 755 "$scratch"
server_url=http://10.33.9.9:$port
device_url=http://10.33.1.2:$port

# start NAMESPACE PORT LOGFILE [VAR=VALUE...] [-- ARGS...]: a daemon in the namespace, its PID kept for the cleanup.
start() {
  local ns=$1 p=$2 log=$3 envs=() args=()
  shift 3
  while [ $# -gt 0 ] && [ "$1" != -- ]; do envs+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  args=("$@")
  ip netns exec "$ns" env "${envs[@]}" "$service" serve --port "$p" "${args[@]}" 2>"$log" &
  pids+=($!)
}
wait_up() {
  for _ in $(seq 100); do
    ip netns exec "$1" curl -s -o /dev/null "$2/login" && return 0
    sleep 0.1
  done
  fail "the daemon at $2 did not come up: $(cat "$3")"
  return 1
}

# The measurement server; it is also configured to measure the device as its LAN peer, for the LAN server's counts.
start "$srv" $port "$scratch/server.log" LINKGAUGE_LAN_PEER="$device_url" \
  LINKGAUGE_LAN_PASSWORD_FILE="$scratch/device-pw" LINKGAUGE_TEST_WINDOW_SECONDS=$window_s -- --password "$server_password"
# The device, measuring by mark through the second link; its LAN peer is the server.
start "$dev" $port "$scratch/device.log" LINKGAUGE_WAN_SERVER="$server_url" \
  LINKGAUGE_WAN_PASSWORD_FILE="$scratch/server-pw" LINKGAUGE_LAN_PEER="$server_url" \
  LINKGAUGE_LAN_PASSWORD_FILE="$scratch/server-pw" LINKGAUGE_TEST_WINDOW_SECONDS=$window_s -- \
  --password "$device_password" --mark 0x2
# A device whose server refuses its login, and an unconfigured one.
start "$dev" $((port + 1)) "$scratch/refused.log" LINKGAUGE_WAN_SERVER="$server_url" \
  LINKGAUGE_WAN_PASSWORD_FILE="$scratch/wrong-pw" LINKGAUGE_TEST_WINDOW_SECONDS=$window_s -- --password "$device_password"
start "$dev" $((port + 2)) "$scratch/plain.log" -- --password "$device_password"
# A device without CAP_NET_ADMIN, whose mark the kernel refuses.
ip netns exec "$dev" env LINKGAUGE_WAN_SERVER="$server_url" LINKGAUGE_WAN_PASSWORD_FILE="$scratch/server-pw" \
  LINKGAUGE_TEST_WINDOW_SECONDS=$window_s setpriv --reuid=65534 --regid=65534 --clear-groups \
  "$service" serve --port $((port + 3)) --password "$device_password" --mark 0x2 2>"$scratch/nobody.log" &
pids+=($!)

wait_up "$srv" "$server_url" "$scratch/server.log"
for p in $port $((port + 1)) $((port + 2)) $((port + 3)); do wait_up "$dev" "http://127.0.0.1:$p" "$scratch/device.log"; done

# api NAMESPACE BASE METHOD PATH [CURL ARGS...]: one request with that daemon's session, its body on stdout.
api() {
  local ns=$1 base=$2 method=$3 path=$4 jar
  shift 4
  jar=$scratch/jar.$ns.${base##*:}
  if [ ! -s "$jar" ]; then
    local pw=$device_password
    [ "$ns" = "$srv" ] && pw=$server_password
    ip netns exec "$ns" curl -s -o /dev/null -c "$jar" -d username=admin -d "password=$pw" "$base/api/login"
  fi
  ip netns exec "$ns" curl -s --max-time 10 -b "$jar" -X "$method" "$@" "$base$path"
}
dev_api() { api "$dev" "http://127.0.0.1:$port" "$@"; }

# wait_end NAMESPACE BASE PATH: polls the result route until the record is no longer running; prints it. Twice
# a second: each poll starts two processes, and a busy machine delays the engine's readings of its streams.
wait_end() {
  local record=
  for _ in $(seq $((test_limit_s * 2))); do
    record=$(api "$1" "$2" GET "$3")
    [ "$(jq -r .status <<<"$record")" != running ] && break
    sleep 0.5
  done
  printf '%s' "$record"
}

goodput_mbit() { awk -v r="$1" 'BEGIN { printf "%.3f", r * 1448 / 1514 }'; }
sent_bytes() { ip netns exec "$1" tc -s qdisc show dev "$2" | sed -n 's/^ *Sent \([0-9]*\) bytes.*/\1/p' | head -n1; }

# What the link can carry over a steady window: its goodput, and the one tbf burst it lets through above its rate
# (the steady window is the window after the engine's 2 s start-up grace).
ceiling_mbit() { awk -v g="$1" -v b=$burst_bytes -v s=$((window_s - 2)) 'BEGIN { printf "%.3f", g + b * 8 / s / 1e6 }'; }

# expect_rate WHAT GOT MBIT: GOT within 5% of the link's goodput and never over what the link can carry.
expect_rate() {
  local want most
  want=$(goodput_mbit "$3")
  most=$(ceiling_mbit "$want")
  echo "$1: $2 Mbit/s (link goodput $want, at most $most)"
  awk -v g="$2" -v w="$want" -v m="$most" 'BEGIN { exit !(g >= 0.95 * w && g <= m) }' ||
    fail "$1 is $2 Mbit/s, not within 5% of $want or over $most"
}

# The unconfigured daemon answers its placeholder records to the byte.
plain=http://127.0.0.1:$((port + 2))
wan_placeholder='{"bind_ip":"","download_mbps":null,"interface":"auto","latency_ms":null,"mark":"","mode":"wan","status":"prototype","upload_mbps":null,"warnings":["prototype daemon: real WAN speed engine is not implemented yet","production build must apply SO_MARK for selected WAN interfaces"]}'
lan_placeholder='{"mode":"lan_server","port":'$((port + 2))',"status":"prototype","warnings":["prototype daemon: LAN server test loop is not implemented yet"]}'
client_placeholder='{"mode":"lan_client","status":"prototype","throughput_mbps":null,"warnings":["prototype daemon: LAN client engine is not implemented yet"]}'
[ "$(api "$dev" "$plain" GET /api/wan/start)" = "$wan_placeholder" ] || fail "unconfigured WAN start"
[ "$(api "$dev" "$plain" POST /api/lan/server/start)" = "$lan_placeholder" ] || fail "unconfigured LAN server start"
[ "$(api "$dev" "$plain" PUT /api/lan/client/start)" = "$client_placeholder" ] || fail "unconfigured LAN client start"
[ "$(api "$dev" "$plain" GET /api/wan/result)" = "$wan_placeholder" ] || fail "unconfigured WAN result"
[ "$(api "$dev" "$plain" POST /api/wan/stop)" = '{"status":"stopped"}' ] || fail "unconfigured WAN stop"

# A GET starts nothing once configured.
[ "$(dev_api GET /api/wan/start)" = '{"status":"idle"}' ] || fail "a GET on the configured start route"

# The WAN test by the daemon's mark: the second link's goodput both ways, nothing of it on the first link. A start
# during it answers the running record and starts nothing.
before_up=$(sent_bytes "$dev" ${prefix}w1) before_down=$(sent_bytes "$srv" ${prefix}s1)
first=$(dev_api POST /api/wan/start)
[ "$(jq -r .status <<<"$first")" = running ] || fail "the start answered $first"
[ "$(jq -c '[.download_mbps, .upload_mbps, .latency_ms, .mark, .server]' <<<"$first")" = "[null,null,null,\"0x2\",\"$server_url\"]" ] ||
  fail "the running record at the start: $first"
sleep 2
again=$(dev_api POST /api/wan/start -d interface=${prefix}w1)
[ "$(jq -r '.status + " " + .started_at + " " + .interface' <<<"$again")" = "running $(jq -r .started_at <<<"$first") auto" ] ||
  fail "a start during the test answered $again"
phase=$(jq -r .phase <<<"$(dev_api GET /api/wan/result)")
[ "$phase" != null ] || fail "no phase while the test runs"
last=$(wait_end "$dev" "http://127.0.0.1:$port" /api/wan/result)
echo "WAN test by mark: $last"
if [ "$(jq -r .status <<<"$last")" = done ]; then
  expect_rate "WAN test download" "$(jq -r .download_mbps <<<"$last")" $rate2_mbit
  expect_rate "WAN test upload" "$(jq -r .upload_mbps <<<"$last")" $rate2_mbit
  [ "$(jq -r '.latency_ms | type' <<<"$last")" = number ] || fail "no idle latency: $last"
  # The responsiveness with its confidence, and the rating of that RPM (poor below 300, fair below 1,000, good
  # below 6,000).
  jq -e '(.responsiveness_rpm | type) == "number" and (.responsiveness_confidence | IN("low", "medium", "high"))
    and .responsiveness_rating == (.responsiveness_rpm as $r | if $r < 300 then "poor" elif $r < 1000 then "fair"
    elif $r < 6000 then "good" else "excellent" end)' <<<"$last" >/dev/null || fail "the responsiveness: $last"
  [ "$(jq -r .started_at <<<"$last")" = "$(jq -r .started_at <<<"$first")" ] || fail "a second test ran: $last"
else
  fail "the WAN test ended $(jq -r '.status + ": " + (.error // "")' <<<"$last")"
fi
up=$(($(sent_bytes "$dev" ${prefix}w1) - before_up)) down=$(($(sent_bytes "$srv" ${prefix}s1) - before_down))
echo "WAN test by mark: the first link carried $up bytes up, $down down"
[ "$up" -le $stray_bytes ] && [ "$down" -le $stray_bytes ] || fail "the first link carried $up up, $down down"

# A start naming the second device for one test (JSON), stopped during its download: the record says "stopped"
# within a second, with the selectors it used and what finished.
started=$(dev_api POST /api/wan/start -H 'Content-Type: application/json' -d "{\"interface\":\"${prefix}w2\",\"mark\":\"\"}")
[ "$(jq -c '[.status, .interface, .mark]' <<<"$started")" = "[\"running\",\"${prefix}w2\",\"\"]" ] ||
  fail "the start by interface answered $started"
for _ in $(seq 100); do
  [ "$(jq -r .phase <<<"$(dev_api GET /api/wan/result)")" = download ] && break
  sleep 0.1
done
asked=$(date +%s%N)
[ "$(dev_api POST /api/wan/stop)" = '{"status":"stopped"}' ] || fail "the stop's answer"
stopped=
for _ in $(seq 40); do
  stopped=$(dev_api GET /api/wan/result)
  [ "$(jq -r .status <<<"$stopped")" != running ] && break
  sleep 0.05
done
took_ms=$((($(date +%s%N) - asked) / 1000000))
echo "stopped after ${took_ms} ms: $stopped"
[ "$(jq -r .status <<<"$stopped")" = stopped ] || fail "the stopped test's record: $stopped"
[ "$took_ms" -le 1500 ] || fail "the stop took ${took_ms} ms"
[ "$(jq -r '.latency_ms | type' <<<"$stopped")" = number ] || fail "the stopped record lost the idle latency: $stopped"

# A server that refuses the login: the test fails, naming the cause, and the daemon serves on.
api "$dev" "http://127.0.0.1:$((port + 1))" POST /api/wan/start >/dev/null
refused=$(wait_end "$dev" "http://127.0.0.1:$((port + 1))" /api/wan/result)
echo "refused login: $refused"
[ "$(jq -r .status <<<"$refused")" = failed ] || fail "a refused login ended $refused"
grep -qi 'login' <<<"$(jq -r .error <<<"$refused")" || fail "the refused login's error: $refused"
api "$dev" "http://127.0.0.1:$((port + 1))" GET /api/status | grep -q '"running":true' || fail "the daemon stopped serving"

# A mark without CAP_NET_ADMIN: the test fails naming the capability, never measuring over the default route.
api "$dev" "http://127.0.0.1:$((port + 3))" POST /api/wan/start >/dev/null
unmarked=$(wait_end "$dev" "http://127.0.0.1:$((port + 3))" /api/wan/result)
echo "mark without the capability: $unmarked"
[ "$(jq -r .status <<<"$unmarked")" = failed ] || fail "a mark without the capability ended $unmarked"
grep -qF CAP_NET_ADMIN <<<"$(jq -r .error <<<"$unmarked")" || fail "the refused mark's error: $unmarked"

# The LAN client against its peer (no WAN selectors: the default route, the first link).
client=$(dev_api POST /api/lan/client/start)
[ "$(jq -r .mode <<<"$client")" = lan_client ] || fail "the LAN client start answered $client"
client=$(wait_end "$dev" "http://127.0.0.1:$port" /api/lan/result)
echo "LAN client: $client"
if [ "$(jq -r .status <<<"$client")" = done ]; then
  expect_rate "LAN client download" "$(jq -r .download_mbps <<<"$client")" $rate1_mbit
  expect_rate "LAN client upload" "$(jq -r .upload_mbps <<<"$client")" $rate1_mbit
else
  fail "the LAN client test ended $(jq -r '.status + ": " + (.error // "")' <<<"$client")"
fi

# The device as LAN server: the server daemon's LAN client test measures it, and the device counts what it served.
listening=$(dev_api POST /api/lan/server/start)
[ "$(jq -r '.status + " " + .mode' <<<"$listening")" = "listening lan_server" ] || fail "the LAN server start answered $listening"
api "$srv" "$server_url" POST /api/lan/client/start >/dev/null
peer=$(wait_end "$srv" "$server_url" /api/lan/result)
echo "the peer's LAN client: $peer"
[ "$(jq -r .status <<<"$peer")" = done ] || fail "the peer's LAN client test ended $peer"
dev_api POST /api/lan/server/stop >/dev/null
counted=
for _ in $(seq 20); do
  counted=$(dev_api GET /api/lan/result)
  [ "$(jq -r .status <<<"$counted")" = stopped ] && break
  sleep 0.1
done
echo "LAN server: $counted"
[ "$(jq -r .status <<<"$counted")" = stopped ] || fail "the LAN server's record after its stop: $counted"
for dir in download upload; do
  got=$(jq -r ".${dir}_mbps" <<<"$counted")
  bytes=$(jq -r ".${dir}_bytes" <<<"$counted")
  [ "$bytes" -gt 0 ] || fail "the LAN server counted no $dir bytes"
  # Over the whole time a transfer ran, slow start included: near the link, not above it (a download counts what
  # the client acknowledged; an upload what arrived, some of it before its handler's clock started).
  want=$(goodput_mbit $rate1_mbit)
  awk -v g="$got" -v w="$want" 'BEGIN { exit !(g >= 0.75 * w && g <= 1.01 * w) }' ||
    fail "the LAN server's $dir rate is $got Mbit/s against a link goodput of $want"
done

# A server by host name whose name server never answers: the daemon, on one serving loop, answers meanwhile, and
# the test fails naming the lookup. The name server is an address on the first link with a neighbour entry nobody
# owns, so its queries leave and are dropped, with nothing (not even an ICMP error) coming back. `ip netns exec`
# mounts /etc/netns/NAME/resolv.conf over /etc/resolv.conf for the daemon.
lookup_timeout_s=4
# What the start and one request beside it may take: far less than one lookup's timeout.
beside_lookup_ms=2000
mkdir -p "/etc/netns/$dev"
printf 'nameserver 10.33.1.53\noptions timeout:%d attempts:1\n' $lookup_timeout_s >"/etc/netns/$dev/resolv.conf"
in_dev ip neigh add 10.33.1.53 lladdr 02:00:00:00:00:53 dev ${prefix}w1 nud permanent
ip netns exec "$dev" env LINKGAUGE_WAN_SERVER="http://silent-dns.lkg.test:$port" \
  LINKGAUGE_WAN_PASSWORD_FILE="$scratch/server-pw" LINKGAUGE_TEST_WINDOW_SECONDS=$window_s \
  taskset -c 0 "$service" serve --port $((port + 4)) --password "$device_password" --interface ${prefix}w1 \
  2>"$scratch/silent-dns.log" &
pids+=($!)
silent=http://127.0.0.1:$((port + 4))
if wait_up "$dev" "$silent" "$scratch/silent-dns.log"; then
  api "$dev" "$silent" GET /api/status >/dev/null  # logs in before the clock starts
  asked=$(date +%s%N)
  looking=$(api "$dev" "$silent" POST /api/wan/start)
  beside=$(api "$dev" "$silent" GET /api/status)
  took_ms=$((($(date +%s%N) - asked) / 1000000))
  echo "a start and a status request during a silent lookup: ${took_ms} ms"
  [ "$(jq -r .status <<<"$looking")" = running ] || fail "the start during a silent lookup answered $looking"
  grep -q '"running":true' <<<"$beside" || fail "the status during a silent lookup answered $beside"
  [ "$took_ms" -le $beside_lookup_ms ] || fail "a silent lookup held the daemon's loop for ${took_ms} ms"
  unresolved=$(wait_end "$dev" "$silent" /api/wan/result)
  echo "silent name server: $unresolved"
  [ "$(jq -r .status <<<"$unresolved")" = failed ] || fail "a test with a silent name server ended $unresolved"
  grep -qF silent-dns.lkg.test <<<"$(jq -r .error <<<"$unresolved")" ||
    fail "the silent name server's error: $unresolved"
fi

for log in server device refused plain silent-dns; do
  if grep -qF -e "$server_password" -e "$device_password" "$scratch/$log.log"; then fail "a password in the $log log"; fi
done

end_tally dashboard_wan_test
echo "dashboard_wan_test: passed"

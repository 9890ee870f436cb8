#!/usr/bin/env bash
# The client's fixed stream count against --streams auto on shaped links with round-trip delay: for each link
# profile a client -- router -- server path of network namespaces (tests/support/shaped_path.sh), the daemon in the
# server namespace, and R rounds of one client run per mode. Each run prints the whole run's wall-clock time, both
# steady-window rates as ratios of the link's TCP goodput (rate x 1448/1514), the stream counts the run reports,
# its responsiveness figures, its exit status and the delay line's CPU share over the run; a summary per profile
# and mode follows.
#
# Where the queues are: each direction is shaped by tbf where it leaves the router (burst 32kb, latency QUEUE_MS),
# and that is the only queue that fills under load. The delay line in front of tbf holds every packet for the
# same time whatever the load, so the responsiveness figures' "working conditions" are the base RTT plus up to
# QUEUE_MS of tbf queue per direction.
#
# Usage: bench/streams_auto.sh [--rounds R] [--modes "4 auto"] [--profiles a,b,c,d] [--timeout S] [--build DIR]
#   --rounds R     runs of each mode per profile (default 3)
#   --modes LIST   --streams values, in the order run each round (default "4 auto")
#   --profiles L   which profiles, comma-separated (default all)
#   --timeout S    bound of every client run (default 60 s)
#   --build DIR    the build tree with linkgauge, linkgauge-measure and lkg_delay_line (default build/release)
# Needs root, ip, tc and jq. Namespaces and links are named lkgb... (LINKGAUGE_NETNS_PREFIX changes it) and the PID.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
rounds=3
modes="4 auto"
wanted=a,b,c,d
run_timeout=60
build=$top/build/release
prefix=${LINKGAUGE_NETNS_PREFIX:-lkgb}

usage() {
  sed -n '/^# Usage:/,/^# Needs/p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case $1 in
    --rounds) rounds=$2 ;;
    --modes) modes=$2 ;;
    --profiles) wanted=$2 ;;
    --timeout) run_timeout=$2 ;;
    --build) build=$2 ;;
    *) usage ;;
  esac
  shift 2
done
[[ $rounds =~ ^[1-9][0-9]*$ && $run_timeout =~ ^[1-9][0-9]*$ ]] || usage

# name down-Mbit/s up-Mbit/s one-way-delay-ms tbf-queue-ms
profiles=(
  "a 20 20 0 20"
  "b 20 5 20 20"
  "c 20 5 40 20"
  "d 100 100 5 20"
)

[ "$(id -u)" -eq 0 ] || { echo "streams_auto: network namespaces need root" >&2; exit 2; }
for tool in ip tc jq timeout; do
  command -v $tool >/dev/null || { echo "streams_auto: $tool is missing" >&2; exit 2; }
done
service=$build/cmd/linkgauge/linkgauge
client=$build/cmd/linkgauge-measure/linkgauge-measure
SHAPED_DELAY_LINE=$build/tests/lkg_delay_line
for bin in "$service" "$client" "$SHAPED_DELAY_LINE"; do
  [ -x "$bin" ] || {
    echo "streams_auto: $bin is missing; build it with: cmake --preset release &&" \
      "cmake --build build/release --target linkgauge linkgauge-measure lkg_delay_line" >&2
    exit 2
  }
done
# shellcheck source=../tests/support/shaped_path.sh
source "$top/tests/support/shaped_path.sh"

work=$(mktemp -d)
service_pid=
stop_service() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
    service_pid=
  fi
}
cleanup() {
  stop_service
  shaped_path_down
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 130" INT TERM

password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
clock_ticks=$(getconf CLK_TCK)
# Service start-up: 100 tries 0.1 s apart.
service_tries=100

# cpu_ticks PID: the process's user and system time so far, in clock ticks (0 without the process).
cpu_ticks() {
  [ -n "$1" ] && [ -r "/proc/$1/stat" ] || { echo 0; return; }
  # The fields after the command's closing parenthesis; utime and stime are the 12th and 13th of them.
  sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'
}

# start_service: the daemon in the server namespace on a random port; sets url.
start_service() {
  local port=$((20000 + RANDOM % 20000))
  # Started directly, not in a subshell, so that $! is the service itself (ip netns exec execs it).
  ip netns exec "$SHAPED_SERVER_NS" "$service" serve --password "$password" --port $port >"$work/service.log" 2>&1 &
  service_pid=$!
  url=http://$SHAPED_SERVER_IP:$port/
  local _
  for _ in $(seq $service_tries); do
    ip netns exec "$SHAPED_CLIENT_NS" bash -c "exec 3<>/dev/tcp/$SHAPED_SERVER_IP/$port" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "streams_auto: the service did not come up:" >&2
  cat "$work/service.log" >&2
  return 1
}

# ping_rtt: the client's mean round trip to the server over 10 pings, in ms ("-" without ping).
ping_rtt() {
  command -v ping >/dev/null || { echo -; return; }
  ip netns exec "$SHAPED_CLIENT_NS" ping -c 10 -i 0.2 -q "$SHAPED_SERVER_IP" 2>/dev/null |
    awk -F/ '/^rtt/ { print $5; found = 1 } END { if (!found) print "-" }'
}

results=$work/results.tsv
: >"$results"
format='%-7s %-5s %5s %7s %6s %6s %6s %6s %6s %6s %5s %5s %6s %-6s %-9s %3s %6s\n'
printf "$format" profile mode round wall_s down up d_whole u_whole d_win u_win d_str u_str rpm conf rating rc dl_cpu

# run_once PROFILE MODE ROUND DOWN_GOODPUT UP_GOODPUT: one client run; prints its line and appends it to results.
run_once() {
  local profile=$1 mode=$2 round=$3 down_goodput=$4 up_goodput=$5
  local rc=0 before after start end
  before=$(cpu_ticks "$SHAPED_DELAY_PID")
  start=$(date +%s.%N)
  LINKGAUGE_PASSWORD=$password timeout "$run_timeout" ip netns exec "$SHAPED_CLIENT_NS" "$client" \
    --streams "$mode" --json "$url" >"$work/out.json" 2>"$work/err.txt" || rc=$?
  end=$(date +%s.%N)
  after=$(cpu_ticks "$SHAPED_DELAY_PID")
  local wall cpu
  wall=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
  cpu=-
  [ -z "$SHAPED_DELAY_PID" ] ||
    cpu=$(awk -v t=$((after - before)) -v hz="$clock_ticks" -v w="$wall" \
      'BEGIN { printf "%.1f%%", (w > 0 ? 100 * t / hz / w : 0) }')
  local fields=(- - - - - - - - - - -)
  # Slurped: jq 1.6 exits 0 on an empty input with -e.
  if jq -e -s 'length == 1 and (.[0] | type == "object")' "$work/out.json" >/dev/null 2>&1; then
    mapfile -t fields < <(jq -r --argjson dg "$down_goodput" --argjson ug "$up_goodput" '
      def ratio(v; g): if v == null then "-" else v / g end;
      def seconds(v): if v == null then "-" else v / 1000000 end;
      def text(v): if v == null then "-" else v end;
      ratio(.download_bits_per_sec; $dg), ratio(.upload_bits_per_sec; $ug),
      ratio(.download_whole_window_bits_per_sec; $dg), ratio(.upload_whole_window_bits_per_sec; $ug),
      seconds(.download_window_us), seconds(.upload_window_us), text(.download_streams), text(.upload_streams),
      text(.responsiveness_rpm), text(.responsiveness_confidence), text(.responsiveness_rating)' "$work/out.json" |
      awk '$0 == "-" || NR > 6 { print; next } NR <= 4 { printf "%.3f\n", $0; next } { printf "%.1f\n", $0 }')
  fi
  printf "$format" "$profile" "$mode" "$round" "$wall" "${fields[@]}" "$rc" "$cpu"
  [ "$rc" -eq 0 ] || echo "        exit $rc: $(head -n 1 "$work/err.txt")"
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$profile" "$mode" "$wall" "${fields[0]}" "${fields[1]}" "$rc" >>"$results"
}

for entry in "${profiles[@]}"; do
  read -r name down up delay queue <<<"$entry"
  [[ ,$wanted, == *,$name,* ]] || continue
  shaped_path_up "$prefix" "$down" "$up" "$delay" "$queue"
  start_service
  # tbf counts whole Ethernet frames: 1514 bytes carry 1448 of TCP payload (1500 MTU, IP, TCP with timestamps).
  down_goodput=$((down * 1000000 * 1448 / 1514))
  up_goodput=$((up * 1000000 * 1448 / 1514))
  echo "# profile $name: $down/$up Mbit/s, one-way delay $delay ms, tbf queue $queue ms; ping RTT $(ping_rtt) ms;" \
    "goodput $down_goodput/$up_goodput bit/s"
  for round in $(seq "$rounds"); do
    for mode in $modes; do
      run_once "$name" "$mode" "$round" "$down_goodput" "$up_goodput"
    done
  done
  stop_service
  shaped_path_down
done

echo "# summary: runs that exited 0 of all; worst low and high steady-window ratio each way; longest wall time"
awk -F'\t' '
  { key = $1 " " $2; if (!(key in all)) order[n++] = key; all[key]++
    if ($3 > longest[key]) longest[key] = $3
    if ($6 != 0) next
    good[key]++
    for (d = 0; d < 2; d++) {
      v = $(4 + d); if (v == "-") continue
      k = key SUBSEP d
      if (!(k in lo) || v + 0 < lo[k]) lo[k] = v + 0
      if (!(k in hi) || v + 0 > hi[k]) hi[k] = v + 0
    }
  }
  function span(k) { return (k in lo) ? sprintf("%.3f..%.3f", lo[k], hi[k]) : "-" }
  END {
    printf "%-13s %5s %-13s %-13s %7s\n", "profile mode", "ok", "down", "up", "wall_s"
    for (i = 0; i < n; i++) {
      key = order[i]
      printf "%-13s %2d/%-2d %-13s %-13s %7.1f\n", key, good[key], all[key], span(key SUBSEP 0), span(key SUBSEP 1),
        longest[key]
    }
  }' "$results"

# shellcheck shell=bash
# Sourceable bash library: a shaped path of three network namespaces, client -- router -- server.
#
#   client ns  ${prefix}c$$ (10.77.1.2) --veth-- router ns ${prefix}r$$ --veth-- server ns ${prefix}s$$ (10.77.2.2)
#
# The router forwards between its two veths. With a delay, policy routing sends every packet that arrives from
# either veth into a TUN device (`ip rule iif VETH lookup 177`, table 177 holding only `default dev TUN`), where
# lkg_delay_line holds it for the one-way delay and writes it back; out of the TUN it follows the main table to the
# other veth. Each direction is shaped by tbf where it leaves the router: the download on the veth towards the
# client, the upload on the veth towards the server (burst 32kb, a queue of `latency QUEUE_MS`). The delay line sits
# in front of tbf and holds every packet for the same time whatever the load, so the only queue that grows under
# load is tbf's; the delay applies in both directions, so the round trip gains 2 x DELAY_MS.
#
#   source tests/support/shaped_path.sh
#   SHAPED_DELAY_LINE=build/release/tests/lkg_delay_line   # needed only for a delay above 0
#   trap shaped_path_down EXIT
#   shaped_path_up PREFIX DOWN_MBIT UP_MBIT DELAY_MS [QUEUE_MS]   # QUEUE_MS defaults to 20; DELAY_MS 0: no TUN
#   ip netns exec "$SHAPED_CLIENT_NS" ping "$SHAPED_SERVER_IP"
#
# shaped_path_up sets SHAPED_CLIENT_NS, SHAPED_ROUTER_NS, SHAPED_SERVER_NS, SHAPED_CLIENT_IP, SHAPED_SERVER_IP and
# SHAPED_DELAY_PID; it returns non-zero, with a message on stderr, when a step fails (call shaped_path_down then).
# shaped_path_down stops the delay line by its PID and deletes the namespaces (their veths and TUN go with them);
# it may be called more than once. Needs root, ip and tc.

SHAPED_CLIENT_IP=10.77.1.2
SHAPED_SERVER_IP=10.77.2.2
SHAPED_CLIENT_NS=
SHAPED_ROUTER_NS=
SHAPED_SERVER_NS=
SHAPED_DELAY_PID=
shaped_path_table=177
# How long the delay line may take to attach to its device.
shaped_path_attach_tries=50

shaped_path_fail() {
  echo "shaped_path: $*" >&2
  return 1
}

shaped_path_up() {
  local prefix=$1 down_mbit=$2 up_mbit=$3 delay_ms=$4 queue_ms=${5:-20}
  local n
  for n in "$down_mbit" "$up_mbit" "$delay_ms" "$queue_ms"; do
    [[ $n =~ ^[0-9]+$ ]] || { shaped_path_fail "rates, delay and queue must be whole numbers, not '$n'"; return 1; }
  done
  [ "$down_mbit" -gt 0 ] && [ "$up_mbit" -gt 0 ] || { shaped_path_fail "a rate of 0 Mbit/s"; return 1; }
  if [ "$delay_ms" -gt 0 ] && [ ! -x "${SHAPED_DELAY_LINE:-}" ]; then
    shaped_path_fail "a delay needs SHAPED_DELAY_LINE, the lkg_delay_line binary (got '${SHAPED_DELAY_LINE:-}')"
    return 1
  fi
  SHAPED_CLIENT_NS=${prefix}c$$
  SHAPED_ROUTER_NS=${prefix}r$$
  SHAPED_SERVER_NS=${prefix}s$$
  local c=$SHAPED_CLIENT_NS r=$SHAPED_ROUTER_NS s=$SHAPED_SERVER_NS
  # The router's ends: towards the client (download egress) and towards the server (upload egress).
  local rc=${prefix}rc$$ rs=${prefix}rs$$ tun=${prefix}t$$
  [ ${#rc} -le 15 ] || { shaped_path_fail "prefix '$prefix' too long for interface names"; return 1; }

  ip netns add "$c" && ip netns add "$r" && ip netns add "$s" || { shaped_path_fail "cannot create namespaces"; return 1; }
  ip link add "${prefix}c$$" netns "$c" type veth peer name "$rc" netns "$r" &&
    ip link add "${prefix}s$$" netns "$s" type veth peer name "$rs" netns "$r" || {
    shaped_path_fail "cannot create the veth pairs"
    return 1
  }
  ip -n "$c" addr add $SHAPED_CLIENT_IP/24 dev "${prefix}c$$" &&
    ip -n "$s" addr add $SHAPED_SERVER_IP/24 dev "${prefix}s$$" &&
    ip -n "$r" addr add 10.77.1.1/24 dev "$rc" &&
    ip -n "$r" addr add 10.77.2.1/24 dev "$rs" || {
    shaped_path_fail "cannot address the path"
    return 1
  }
  local ns_dev
  for ns_dev in "$c:lo" "$c:${prefix}c$$" "$s:lo" "$s:${prefix}s$$" "$r:lo" "$r:$rc" "$r:$rs"; do
    ip -n "${ns_dev%%:*}" link set "${ns_dev#*:}" up || { shaped_path_fail "cannot bring ${ns_dev#*:} up"; return 1; }
  done
  ip -n "$c" route add default via 10.77.1.1 &&
    ip -n "$s" route add default via 10.77.2.1 &&
    ip netns exec "$r" sysctl -qw net.ipv4.ip_forward=1 || {
    shaped_path_fail "cannot route the path"
    return 1
  }
  ip netns exec "$r" tc qdisc add dev "$rc" root tbf rate "${down_mbit}mbit" burst 32kb latency "${queue_ms}ms" &&
    ip netns exec "$r" tc qdisc add dev "$rs" root tbf rate "${up_mbit}mbit" burst 32kb latency "${queue_ms}ms" || {
    shaped_path_fail "cannot add tbf"
    return 1
  }
  [ "$delay_ms" -gt 0 ] || return 0

  # Packets come back out of the TUN with their own sources, which the main table routes through the veths, so
  # reverse-path filtering would drop them; nor should the router redirect anyone.
  local key
  for key in all.rp_filter default.rp_filter all.send_redirects default.send_redirects; do
    ip netns exec "$r" sysctl -qw "net.ipv4.conf.$key=0" || { shaped_path_fail "cannot set $key"; return 1; }
  done
  # IPv6 is off on the TUN so that the router's own solicitations stay out of the delay line.
  ip -n "$r" tuntap add dev "$tun" mode tun &&
    ip netns exec "$r" sysctl -qw "net.ipv4.conf.$tun.rp_filter=0" &&
    ip netns exec "$r" sysctl -qw "net.ipv6.conf.$tun.disable_ipv6=1" &&
    ip -n "$r" link set "$tun" up &&
    ip -n "$r" route add default dev "$tun" table $shaped_path_table &&
    ip -n "$r" rule add iif "$rc" lookup $shaped_path_table &&
    ip -n "$r" rule add iif "$rs" lookup $shaped_path_table || {
    shaped_path_fail "cannot route the router through $tun"
    return 1
  }
  # Started directly, not in a subshell, so that $! is the delay line itself (ip netns exec execs it).
  ip netns exec "$r" "$SHAPED_DELAY_LINE" "$tun" "$delay_ms" &
  SHAPED_DELAY_PID=$!
  local _
  for _ in $(seq $shaped_path_attach_tries); do
    # The device has a carrier once a reader holds it.
    if ip -n "$r" link show "$tun" | grep -q 'state UP\|,LOWER_UP'; then
      return 0
    fi
    kill -0 "$SHAPED_DELAY_PID" 2>/dev/null || break
    sleep 0.1
  done
  shaped_path_fail "the delay line did not attach to $tun"
  return 1
}

shaped_path_down() {
  if [ -n "$SHAPED_DELAY_PID" ]; then
    kill "$SHAPED_DELAY_PID" 2>/dev/null || true
    wait "$SHAPED_DELAY_PID" 2>/dev/null || true
    SHAPED_DELAY_PID=
  fi
  local ns
  for ns in "$SHAPED_CLIENT_NS" "$SHAPED_ROUTER_NS" "$SHAPED_SERVER_NS"; do
    [ -z "$ns" ] || ip netns del "$ns" 2>/dev/null || true
  done
  SHAPED_CLIENT_NS=
  SHAPED_ROUTER_NS=
  SHAPED_SERVER_NS=
}

#!/bin/bash
# Discovery on a private network of its own: a hub namespace holding a bridge and one namespace
# per simulated device, all on 10.231.1.0/24, nothing of it reachable from the machine's network.
# Usage: netns_discovery.sh <netns_discovery_check binary> <build dir>
# Fails with a plain message where namespaces cannot be made (not root, no iproute2, no rights).
set -u
. "$(dirname "$0")/../support/netns.sh"

CHECK=$1
BUILD=$2
DEVSIM=${PELORIX_DEVSIM:-$BUILD/tools/devsim/pelorix-devsim}

netns_require "namespace discovery test"
[ -x "$CHECK" ] || { echo "missing $CHECK"; exit 1; }

ID=$$
HUB=pxm-$ID-hub
NETS=()
PIDS=()
TMP=$(mktemp -d /tmp/pxm-discovery-XXXXXX)

cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  # What PIDS holds may be a subshell of a background function: whatever still runs in a
  # namespace goes with it, so nothing lives on in a namespace about to be deleted.
  for n in "${NETS[@]}"; do ip netns pids "$n" 2>/dev/null | xargs -r kill 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  for n in "${NETS[@]}"; do ip netns del "$n" 2>/dev/null; done
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

ip netns add "$HUB" || exit 1
NETS+=("$HUB")
HUB_IP=10.231.1.1
ip -n "$HUB" link set lo up
ip -n "$HUB" link add br0 type bridge mcast_snooping 0
ip -n "$HUB" addr add $HUB_IP/24 dev br0
ip -n "$HUB" link set br0 up
ip -n "$HUB" route add 224.0.0.0/4 dev br0

# device <name> <address>: a namespace on the hub's bridge
N=0
device() {
  local ns=pxm-$ID-$1
  N=$((N + 1))
  ip netns add "$ns" || exit 1
  NETS+=("$ns")
  ip -n "$HUB" link add "d$N" type veth peer name eth0 netns "$ns" || exit 1
  ip -n "$HUB" link set "d$N" master br0 up
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "$2/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" route add 224.0.0.0/4 dev eth0
}

# start <namespace suffix> <command...>: a background process inside a device namespace
start() {
  local ns=pxm-$ID-$1
  shift
  ip netns exec "$ns" "$@" >"$TMP/$ns.log" 2>&1 &
  PIDS+=($!)
}

# wait_tcp <address> <port>: until the port accepts inside the private network
wait_tcp() {
  for _ in $(seq 1 100); do
    ip netns exec "$HUB" bash -c "exec 3<>/dev/tcp/$1/$2" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "no listener on $1:$2"
  exit 1
}

WSD_IP=10.231.1.11
BROTHER_IP=10.231.1.12
SILENT_IP=10.231.1.13
P5357_IP=10.231.1.14
device wsd $WSD_IP
device brother $BROTHER_IP
device silent $SILENT_IP
device p5357 $P5357_IP

start p5357 "$CHECK" --listen 5357
wait_tcp $P5357_IP 5357

# The simulated scanners. The Brother device runs in the check program itself; the WSD device
# needs pelorix-devsim, without which only the rest is checked.
start brother "$CHECK" --brother $BROTHER_IP
wait_tcp $BROTHER_IP 54921
RUN_WSD_IP= WSD_XADDR=
if [ -x "$DEVSIM" ]; then
  start wsd "$DEVSIM" --device wsd --address $WSD_IP --port 5357 --extra-xaddrs "http://$WSD_IP:5357/first"
  wait_tcp $WSD_IP 5357
  RUN_WSD_IP=$WSD_IP
  WSD_XADDR="http://$WSD_IP:5357/first"
else
  echo "note: $DEVSIM not built; checking without the WSD device"
fi

# Local scanners: SANE's test backend only, so that no other backend looks at any network.
LOCAL=0
mkdir -p "$TMP/sane"
echo test >"$TMP/sane/dll.conf"
if command -v scanimage >/dev/null 2>&1; then LOCAL=${PELORIX_NETNS_EXPECT_LOCAL:-1}; fi

ip netns exec "$HUB" env \
  SANE_CONFIG_DIR="$TMP/sane" \
  PELORIX_NETNS_HUB_IP=$HUB_IP \
  PELORIX_NETNS_WSD_IP=$RUN_WSD_IP \
  PELORIX_NETNS_WSD_XADDR="$WSD_XADDR" \
  PELORIX_NETNS_BROTHER_IP=$BROTHER_IP \
  PELORIX_NETNS_SILENT_IP=$SILENT_IP \
  PELORIX_NETNS_PORT5357_IP=$P5357_IP \
  PELORIX_NETNS_LOCAL=$LOCAL \
  "$CHECK" ${PELORIX_NETNS_FILTER:+--gtest_filter=$PELORIX_NETNS_FILTER}
RC=$?
echo "namespace discovery test ran (hub $HUB, $((${#NETS[@]} - 1)) device namespaces): exit $RC"
if [ $RC -ne 0 ]; then
  for f in "$TMP"/*.log; do echo "--- $f"; tail -n 30 "$f"; done
fi
exit $RC

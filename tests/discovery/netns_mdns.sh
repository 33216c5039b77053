#!/bin/bash
# DNS-SD and per-interface discovery on two private networks of namespaces, nothing of it
# reachable from the machine's network:
#   hub namespace  h1 10.232.1.1/24 ── lan1: 10.232.1.20, a simulated eSCL scanner on port 8090
#                                            announced by avahi-daemon (_uscan._tcp, rs=eSCL)
#                  h2 10.232.2.1/24 ── lan2: 10.232.2.30, a simulated WSD device
# The hub's group route (224.0.0.0/4) leads to h1 only, as a default route would: a Probe that
# is not sent out of h2 on purpose never reaches lan2.
# The checks run twice: without a responder in the hub namespace, then with a second
# avahi-daemon there holding port 5353, as on a desktop machine. Then a hub process runs
# discovery and a scan job against the scanner found.
# Usage: netns_mdns.sh <netns_mdns_check> <pelorix-devsim> <pelorix-hub>
# Exit 77 (skipped) where namespaces cannot be made or avahi-daemon is not installed.
set -u

CHECK=$1
DEVSIM=$2
HUBBIN=$3

skip() { echo "SKIP: namespace mDNS test not run: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root"
command -v ip >/dev/null 2>&1 || skip "iproute2 (ip) is not installed"
command -v unshare >/dev/null 2>&1 || skip "unshare is not installed"
AVAHI=$(command -v avahi-daemon || echo /usr/sbin/avahi-daemon)
[ -x "$AVAHI" ] || skip "avahi-daemon is not installed (scripts/install-deps)"
[ -d /etc/avahi/services ] || skip "/etc/avahi/services is missing"
for b in "$CHECK" "$DEVSIM" "$HUBBIN"; do [ -x "$b" ] || { echo "missing $b"; exit 1; }; done

ID=$$
HUB=pxn-$ID-hub
LAN1=pxn-$ID-l1
LAN2=pxn-$ID-l2
LAN3=pxn-$ID-l3
NETS=()
PIDS=()
TMP=$(mktemp -d /tmp/pxn-mdns-XXXXXX)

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

if ! ip netns add "$HUB" 2>/dev/null; then skip "ip netns add failed (no namespace support)"; fi
NETS+=("$HUB")
ip -n "$HUB" link set lo up

# link <namespace> <hub side> <hub address> <device address>
link() {
  ip netns add "$1" || exit 1
  NETS+=("$1")
  ip -n "$HUB" link add "$2" type veth peer name eth0 netns "$1" || exit 1
  ip -n "$HUB" addr add "$3/24" dev "$2"
  ip -n "$HUB" link set "$2" up
  ip -n "$1" link set lo up
  ip -n "$1" addr add "$4/24" dev eth0
  ip -n "$1" link set eth0 up
  ip -n "$1" route add 224.0.0.0/4 dev eth0
}
SCAN_IP=10.232.1.20
WSD_IP=10.232.2.30
link "$LAN1" h1 10.232.1.1 $SCAN_IP
link "$LAN2" h2 10.232.2.1 $WSD_IP
ip -n "$HUB" route add 224.0.0.0/4 dev h1

# avahi <namespace> <name> <interface> <host name> <service file or ""> [use-ipv6]: avahi-daemon
# in a private mount namespace, its services folder and /run its own.
avahi() {
  local ns=$1 name=$2 ifc=$3 host=$4 svc=$5 v6=${6:-no}
  mkdir -p "$TMP/$name/services" "$TMP/$name/run"
  [ -n "$svc" ] && cp "$svc" "$TMP/$name/services/"
  cat >"$TMP/$name/avahi.conf" <<CONF
[server]
host-name=$host
use-ipv4=yes
use-ipv6=$v6
allow-interfaces=$ifc
enable-dbus=no
[wide-area]
enable-wide-area=no
[publish]
publish-workstation=no
publish-hinfo=no
CONF
  ip netns exec "$ns" unshare -m sh -c "mount --bind '$TMP/$name/services' /etc/avahi/services && \
    mount --bind '$TMP/$name/run' /run && exec '$AVAHI' -f '$TMP/$name/avahi.conf' --no-drop-root --no-chroot --no-rlimits" \
    >"$TMP/$name.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 1 100); do
    grep -q "Server startup complete" "$TMP/$name.log" 2>/dev/null && { sleep 1; return 0; }
    sleep 0.1
  done
  echo "avahi-daemon ($name) did not start:"; cat "$TMP/$name.log"; exit 1
}

# start <namespace> <log name> <command...>
start() {
  local ns=$1 name=$2
  shift 2
  ip netns exec "$ns" "$@" >"$TMP/$name.log" 2>&1 &
  PIDS+=($!)
}

wait_tcp() {  # <namespace> <address> <port>
  for _ in $(seq 1 100); do
    ip netns exec "$1" bash -c "exec 3<>/dev/tcp/$2/$3" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "no listener on $2:$3"; exit 1
}

# On every address of its namespace (IPv4 through the dual-stack socket, and the link-local IPv6
# address that avahi announces over IPv6).
start "$LAN1" escl "$DEVSIM" --device escl --address :: --port 8090 --model "Pelorix SimScan M300"
start "$LAN2" wsd "$DEVSIM" --device wsd --address $WSD_IP --port 5357
wait_tcp "$HUB" $SCAN_IP 8090
wait_tcp "$HUB" $WSD_IP 5357

cat >"$TMP/uscan.service" <<'SVC'
<?xml version="1.0" standalone='no'?>
<!DOCTYPE service-group SYSTEM "avahi-service.dtd">
<service-group>
  <name>Pelorix SimScan M300</name>
  <service>
    <type>_uscan._tcp</type>
    <port>8090</port>
    <txt-record>txtvers=1</txt-record>
    <txt-record>vers=2.63</txt-record>
    <txt-record>rs=eSCL</txt-record>
    <txt-record>ty=Pelorix SimScan M300</txt-record>
    <txt-record>UUID=4509a320-00a0-008f-00b6-002507510eca</txt-record>
    <txt-record>is=platen,adf</txt-record>
    <txt-record>cs=color,grayscale,binary</txt-record>
  </service>
</service-group>
SVC
# The scanner's network has IPv6 link-local addresses too; wait until they are usable.
for _ in $(seq 1 50); do
  ip -n "$HUB" -6 addr show dev h1 | grep -q tentative || ip -n "$LAN1" -6 addr show dev eth0 | grep -q tentative || break
  sleep 0.1
done
avahi "$LAN1" scanner eth0 pxscan "$TMP/uscan.service" yes

mkdir -p "$TMP/sane"
echo test >"$TMP/sane/dll.conf"
run_check() {  # <label> <gtest filter> [env...]
  local label=$1 filter=$2
  shift 2
  echo "-- $label"
  ip netns exec "$HUB" env SANE_CONFIG_DIR="$TMP/sane" \
    PELORIX_NETNS_MDNS_SCANNER=$SCAN_IP PELORIX_NETNS_MDNS_BASE="http://$SCAN_IP:8090/eSCL" \
    PELORIX_NETNS_SECOND_WSD=$WSD_IP "$@" "$CHECK" --gtest_filter="$filter"
}

RC=0
run_check "no responder on this machine" 'NetnsMDNS.TheAnnounced*:NetnsMDNS.TheQuery*:NetnsMDNS.OnlyTheProbe*' || RC=1
avahi "$HUB" hubavahi h1 pxhub ""
ip netns exec "$HUB" bash -c 'exec 3<>/dev/udp/127.0.0.1/5353' 2>/dev/null || true
if ! grep -q "Joining mDNS multicast group" "$TMP/hubavahi.log"; then
  echo "the hub namespace's avahi-daemon did not take port 5353:"; cat "$TMP/hubavahi.log"; RC=1
fi
run_check "avahi-daemon holding port 5353 on this machine" 'NetnsMDNS.TheAnnounced*' || RC=1

start "$HUB" hub env SANE_CONFIG_DIR="$TMP/sane" "$HUBBIN" -headless -listen 127.0.0.1:18787 -data "$TMP/hubdata"
wait_tcp "$HUB" 127.0.0.1 18787
run_check "scan through the hub" 'NetnsMDNS.AScan*' PELORIX_NETNS_HUB_URL=http://127.0.0.1:18787 || RC=1

# A scan server: two eSCL scanners on one address, each announced as a service of its own.
SERVER_IP=10.232.3.40
link "$LAN3" h3 10.232.3.1 $SERVER_IP
start "$LAN3" escl-hall "$DEVSIM" --device escl --address $SERVER_IP --port 8091 --model "Pelorix SimScan Hall"
start "$LAN3" escl-office "$DEVSIM" --device escl --address $SERVER_IP --port 8092 --base-path /office/eSCL \
  --model "Pelorix SimScan Office"
wait_tcp "$HUB" $SERVER_IP 8091
wait_tcp "$HUB" $SERVER_IP 8092
mkdir -p "$TMP/server-services"
# service <file> <name> <port> <rs>
service() {
  cat >"$TMP/server-services/$1" <<SVC
<?xml version="1.0" standalone='no'?>
<!DOCTYPE service-group SYSTEM "avahi-service.dtd">
<service-group>
  <name>$2</name>
  <service>
    <type>_uscan._tcp</type>
    <port>$3</port>
    <txt-record>txtvers=1</txt-record>
    <txt-record>rs=$4</txt-record>
    <txt-record>ty=$2</txt-record>
  </service>
</service-group>
SVC
}
service hall.service "Pelorix SimScan Hall" 8091 eSCL
service office.service "Pelorix SimScan Office" 8092 office/eSCL
mkdir -p "$TMP/scanserver/services"
cp "$TMP/server-services/office.service" "$TMP/scanserver/services/"
avahi "$LAN3" scanserver eth0 pxserver "$TMP/server-services/hall.service"
run_check "two scanners behind one address" 'NetnsMDNS.EachScanner*' PELORIX_NETNS_HUB_URL=http://127.0.0.1:18787 \
  PELORIX_NETNS_SCAN_SERVER=$SERVER_IP || RC=1

echo "namespace mDNS test ran (hub $HUB, 3 networks, avahi-daemon $("$AVAHI" --version 2>/dev/null | head -1)): exit $RC"
if [ $RC -ne 0 ]; then
  for f in "$TMP"/*.log; do echo "--- $f"; tail -n 40 "$f"; done
fi
exit $RC

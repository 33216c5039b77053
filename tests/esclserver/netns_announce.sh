#!/bin/bash
# The hub's DNS-SD announcements seen by real clients on a private network of two namespaces:
#   hub namespace     10.233.7.1/24  a hub (demo profiles), a private dbus-daemon and an
#                                    avahi-daemon on that bus, which libavahi-client talks to
#   office namespace  10.233.7.2/24  a dbus-daemon and avahi-daemon of its own, and the clients:
#                                    avahi-browse, airscan-discover and scanimage with airscan's
#                                    discovery on (its SANE configuration holds airscan alone)
# Each dbus-daemon listens on a socket in the test's folder (DBUS_SYSTEM_BUS_ADDRESS), each
# avahi-daemon runs in a mount namespace with its own /run and services folder.
#   - switched on: _uscan._tcp per profile (rs, UUID, is, duplex...) and _http._tcp for the hub,
#     found by avahi-browse and airscan-discover, and a scan through the scanner found
#   - a deleted profile and the switch turned off withdraw the announcements
#   - with no avahi-daemon at all, the settings say so in Russian and scanning by address works
# Usage: netns_announce.sh <pelorix-hub>
# Exit 77 (skipped) where namespaces cannot be made or avahi, dbus or sane-airscan is missing.
set -u
HUBBIN=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/netns.sh"
netns_require "eSCL announcement test"
for t in avahi-daemon avahi-browse dbus-daemon airscan-discover scanimage jq curl unshare; do
  command -v $t >/dev/null || [ -x /usr/sbin/$t ] || { echo "SKIP: $t is not installed (scripts/install-deps)"; exit 77; }
done
AVAHI=$(command -v avahi-daemon || echo /usr/sbin/avahi-daemon)
[ -d /etc/avahi/services ] || { echo "SKIP: /etc/avahi/services is missing"; exit 77; }

ID=$$
HUBNS=pxa-$ID-hub
OFFICE=pxa-$ID-off
TMP=$(mktemp -d /tmp/pxa-announce-XXXXXX)
PIDS=()
NETS=()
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
FAILS=0
fail() { echo "FAIL: $*"; FAILS=$((FAILS + 1)); }

for n in "$HUBNS" "$OFFICE"; do
  ip netns add "$n" || exit 1
  NETS+=("$n")
  ip -n "$n" link set lo up
done
# The namespaces' own network (private addresses inside them only).
ip -n "$HUBNS" link add pxa-h type veth peer name pxa-o netns "$OFFICE" || exit 1
ip -n "$HUBNS" addr add 10.233.7.1/24 dev pxa-h
ip -n "$OFFICE" addr add 10.233.7.2/24 dev pxa-o
for pair in "$HUBNS pxa-h" "$OFFICE pxa-o"; do
  set -- $pair
  ip -n "$1" link set "$2" up
  ip -n "$1" route add 224.0.0.0/4 dev "$2"
done

# bus <name> <namespace>: a private system bus; its address in $TMP/<name>/address.
bus() {
  local name=$1 ns=$2
  mkdir -p "$TMP/$name"
  cat >"$TMP/$name/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$TMP/$name/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
  ip netns exec "$ns" dbus-daemon --config-file="$TMP/$name/bus.conf" --nofork --nopidfile >"$TMP/$name/bus.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 50); do [ -S "$TMP/$name/bus" ] && break; sleep 0.1; done
  [ -S "$TMP/$name/bus" ] || { echo "dbus-daemon ($name) did not start:"; cat "$TMP/$name/bus.log"; exit 1; }
  echo "unix:path=$TMP/$name/bus" >"$TMP/$name/address"
}

# avahi <name> <namespace> <interface> <host name>: avahi-daemon on the bus of that name.
avahi() {
  local name=$1 ns=$2 ifc=$3 host=$4
  mkdir -p "$TMP/$name/services" "$TMP/$name/run"
  cat >"$TMP/$name/avahi.conf" <<CONF
[server]
host-name=$host
use-ipv4=yes
use-ipv6=no
allow-interfaces=$ifc
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-workstation=no
publish-hinfo=no
CONF
  ip netns exec "$ns" env DBUS_SYSTEM_BUS_ADDRESS="$(cat "$TMP/$name/address")" unshare -m sh -c \
    "mount --bind '$TMP/$name/services' /etc/avahi/services && mount --bind '$TMP/$name/run' /run && \
     exec '$AVAHI' -f '$TMP/$name/avahi.conf' --no-drop-root --no-chroot --no-rlimits" >"$TMP/$name/avahi.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 100); do
    grep -q "Server startup complete" "$TMP/$name/avahi.log" 2>/dev/null && { sleep 1; return 0; }
    sleep 0.1
  done
  echo "avahi-daemon ($name) did not start:"; cat "$TMP/$name/avahi.log"; exit 1
}

PORT=18790
HUB=http://10.233.7.1:$PORT
hub_api() { ip netns exec "$HUBNS" curl -s --max-time 20 "$@"; }

# ---- first without any daemon: the settings say why nothing is announced ----
ip netns exec "$HUBNS" env DBUS_SYSTEM_BUS_ADDRESS="unix:path=$TMP/none/bus" \
  "$HUBBIN" -data "$TMP/data0" -demo -headless -listen 10.233.7.1:$PORT >"$TMP/hub0.log" 2>&1 &
h0=$!
PIDS+=($h0)
for _ in $(seq 50); do hub_api -o /dev/null "$HUB/api/auth/status" && break; sleep 0.1; done
hub_api -X POST -d '{"esclServer":true}' "$HUB/api/settings/escl" >/dev/null
problem=""
for _ in $(seq 30); do
  problem=$(hub_api "$HUB/api/settings/escl" | jq -r .announceProblem)
  [ -n "$problem" ] && break
  sleep 0.1
done
grep -q "avahi-daemon не запущена" <<<"$problem" || fail "no daemon, the settings say: '$problem'"
[ "$(hub_api -o /dev/null -w '%{http_code}' "$HUB/eSCL/demo_hp_escl/ScannerCapabilities")" = 200 ] ||
  fail "no daemon, the scanner does not answer by address"
kill $h0
wait $h0 2>/dev/null

# ---- with the daemons ----
bus hubbus "$HUBNS"
bus officebus "$OFFICE"
avahi hubbus "$HUBNS" pxa-h pxahub
avahi officebus "$OFFICE" pxa-o pxaoffice
ip netns exec "$HUBNS" env DBUS_SYSTEM_BUS_ADDRESS="$(cat "$TMP/hubbus/address")" \
  "$HUBBIN" -data "$TMP/data" -demo -headless -listen 10.233.7.1:$PORT >"$TMP/hub.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 50); do hub_api -o /dev/null "$HUB/api/auth/status" && break; sleep 0.1; done

office() { ip netns exec "$OFFICE" env DBUS_SYSTEM_BUS_ADDRESS="$(cat "$TMP/officebus/address")" "$@"; }
# browse <type>: what the office's avahi resolves now, one line a service (avahi-browse -p).
browse() { office timeout 10 avahi-browse -t -r -p "$1" 2>/dev/null | grep '^=' ; }
# until <seconds> <command...>: true once the command succeeds
until_ok() {
  local limit=$1
  shift
  for _ in $(seq $((limit * 5))); do "$@" && return 0; sleep 0.2; done
  return 1
}
has_uscan() { browse _uscan._tcp | grep -q "$1"; }
no_uscan() { ! browse _uscan._tcp | grep -q "$1"; }
has_http() { browse _http._tcp | grep -q ";$PORT;"; }
no_http() { ! has_http; }

until_ok 5 no_uscan "rs=eSCL/demo" || fail "switched off, the scanners are announced"
hub_api -X POST -d '{"esclServer":true}' "$HUB/api/settings/escl" >/dev/null
until_ok 15 has_uscan "rs=eSCL/demo_hp_escl" || fail "switched on, avahi-browse does not see the HP profile: $(browse _uscan._tcp)"
line=$(browse _uscan._tcp | grep "rs=eSCL/demo_hp_escl" | head -1)
# avahi-browse writes the bytes of non-ASCII text as \DDD (decimal).
note=$(printf '%s' 'Ресепшен' | od -An -tu1 | tr -s ' \n' ' ' | sed 's/^ //; s/ $//; s/ /\\/g')
for want in '"txtvers=1"' '"ty=HP LaserJet Pro M428fdw"' '"is=platen,adf"' '"duplex=T"' '"pdl=image/jpeg,application/pdf"' \
  '"cs=color,grayscale,binary"' "\"note=\\$note\"" "\"adminurl=http://pxahub.local:$PORT/\"" '"UUID=47dac3d3-7f22-534e-a0f3-b050210022bb"' \
  '"representation='; do
  grep -qF "$want" <<<"$line" || fail "the HP announcement lacks $want: $line"
done
grep -q ";10.233.7.1;$PORT;" <<<"$line" || fail "the HP announcement does not lead to the hub's address and port: $line"
browse _uscan._tcp | grep -q "rs=eSCL/demo_brother_l2700dwr" || fail "the Brother profile is not announced"
until_ok 10 has_http ||
  fail "the hub's web client is not announced as _http._tcp: $(browse _http._tcp)"

# airscan finds the scanners itself, and scans through one of them.
mkdir -p "$TMP/sane"
echo airscan >"$TMP/sane/dll.conf"
printf '[options]\ndiscovery = enable\n' >"$TMP/sane/airscan.conf"
found=$(office env SANE_CONFIG_DIR="$TMP/sane" timeout 30 airscan-discover 2>&1)
grep -q "http://10.233.7.1:$PORT/eSCL/demo_hp_escl/" <<<"$found" || fail "airscan-discover does not list the HP profile: $found"
list=$(office env SANE_CONFIG_DIR="$TMP/sane" timeout 30 scanimage -L 2>&1)
dev=$(grep -o "airscan:[^']*HP Потоковый АПД[^']*" <<<"$list" | head -1)
[ -n "$dev" ] || fail "scanimage -L with discovery does not list the HP profile: $list"
if [ -n "$dev" ]; then
  office env SANE_CONFIG_DIR="$TMP/sane" timeout 60 scanimage -d "$dev" --resolution 150 --format=jpeg \
    -o "$TMP/found.jpg" >"$TMP/found.log" 2>&1 || fail "scan through the scanner found failed: $(cat "$TMP/found.log")"
  [ -s "$TMP/found.jpg" ] || fail "no page from the scanner found"
fi

# A deleted profile is withdrawn; the other stays.
hub_api -X DELETE "$HUB/api/profiles/demo_brother_l2700dwr" >/dev/null
until_ok 15 no_uscan "rs=eSCL/demo_brother_l2700dwr" || fail "a deleted profile is still announced"
has_uscan "rs=eSCL/demo_hp_escl" || fail "deleting one profile withdrew the other"
# Switched off: nothing is announced.
hub_api -X POST -d '{"esclServer":false}' "$HUB/api/settings/escl" >/dev/null
until_ok 15 no_uscan "rs=eSCL/" || fail "switched off, a scanner is still announced: $(browse _uscan._tcp)"
until_ok 15 no_http || fail "switched off, the web client is still announced"

if [ $FAILS -gt 0 ]; then
  echo "--- hub log"; tail -20 "$TMP/hub.log"
  exit 1
fi
echo "PASS: the hub's scanners announced through avahi, found by avahi-browse, airscan-discover and scanimage, withdrawn"

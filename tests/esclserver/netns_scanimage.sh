#!/bin/bash
# Real eSCL clients against the hub: SANE's airscan backend with scanimage, in a network
# namespace of the test's own, the hub on that namespace's loopback. airscan is configured with
# the hub's addresses only, discovery off, and its SANE configuration holds nothing else.
#   - every demo case of the table (flatbed and feeder, colour and grey, two resolutions);
#     black and white through a plain eSCL request (airscan 0.99.27 offers no lineart mode)
#   - two scanimage at once on one scanner: both get their own pages, the jobs ran in turn
#   - a scanimage killed mid-job ends its queue job
#   - the documents are in the inbox; switched off, nothing is served and config.json is as
#     it was before the switch was touched
#   - profiles backed by each device simulator (eSCL, WSD, Brother) on the namespace's
#     loopback: the same cases through the hub's real drivers, black and white included
#   - a simulated device that breaks off a page: the client's job aborts with the reason and
#     the pages before it stay in the inbox
# Usage: netns_scanimage.sh <pelorix-hub> <pelorix-devsim>
# Exit 77 (skipped) where namespaces cannot be made or sane-airscan is not installed.
set -u
HUBBIN=$1
DEVSIM=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/netns.sh"
netns_require "eSCL scanimage test"
command -v scanimage >/dev/null || { echo "SKIP: scanimage is not installed (sane-utils)"; exit 77; }
ls /usr/lib/*/sane/libsane-airscan.so.1 >/dev/null 2>&1 || { echo "SKIP: sane-airscan is not installed"; exit 77; }
for t in jq identify curl; do command -v $t >/dev/null || { echo "SKIP: $t is not installed"; exit 77; }; done

NS=pxe-$$-scan
TMP=$(mktemp -d /tmp/pxe-scan-XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  # A program started through in_ns in the background runs under a subshell, which is what
  # PIDS holds: killing that leaves the hub running on in a namespace about to be deleted.
  ip netns pids "$NS" 2>/dev/null | xargs -r kill 2>/dev/null
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  ip netns del "$NS" 2>/dev/null
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
ip netns add "$NS" || exit 1
ip -n "$NS" link set lo up

PORT=18787
# The system bus is a Unix socket, reachable from any network namespace: the hub must not
# announce through this machine's avahi-daemon, so it gets a bus that does not exist.
NOBUS="unix:path=$TMP/no-bus"
HUB=http://127.0.0.1:$PORT
in_ns() { ip netns exec "$NS" "$@"; }
api() { in_ns curl -s --max-time 20 "$@"; }
FAILS=0
fail() { echo "FAIL: $*"; FAILS=$((FAILS + 1)); }

in_ns env DBUS_SYSTEM_BUS_ADDRESS="$NOBUS" "$HUBBIN" -data "$TMP/data" -demo -headless -listen 127.0.0.1:$PORT >"$TMP/hub.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 50); do api -o /dev/null "$HUB/api/auth/status" && break; sleep 0.1; done

# Off: nothing served; the config file as the hub wrote it before the switch was touched.
[ "$(api -o /dev/null -w '%{http_code}' "$HUB/eSCL/demo_hp_escl/ScannerCapabilities")" = 404 ] ||
  fail "switched off, the capabilities are served"
cp "$TMP/data/config.json" "$TMP/config.before"
# On and off again: the file is what it was, byte for byte.
api -X POST -d '{"esclServer":true,"esclWithoutPin":true}' "$HUB/api/settings/escl" >/dev/null
grep -q '"esclServer": true' "$TMP/data/config.json" || fail "switched on, config.json does not say so"
api -X POST -d '{"esclServer":false,"esclWithoutPin":false}' "$HUB/api/settings/escl" >/dev/null
cmp -s "$TMP/config.before" "$TMP/data/config.json" || fail "on and off again, config.json changed: $(diff "$TMP/config.before" "$TMP/data/config.json")"
api -X POST -d '{"esclServer":true}' "$HUB/api/settings/escl" >/dev/null

mkdir -p "$TMP/sane"
echo airscan >"$TMP/sane/dll.conf"
cat >"$TMP/sane/airscan.conf" <<CONF
[devices]
"Hub HP" = $HUB/eSCL/demo_hp_escl/, eSCL
"Hub Brother" = $HUB/eSCL/demo_brother_l2700dwr/, eSCL
[options]
discovery = disable
CONF
sane() { in_ns env SANE_CONFIG_DIR="$TMP/sane" timeout "${LIMIT:-60}" "$@"; }

devices=$(sane scanimage -L 2>&1)
for d in "Hub HP" "Hub Brother"; do
  grep -q "airscan:e[0-9]*:$d" <<<"$devices" || fail "scanimage -L does not list $d: $devices"
done

# device | source | mode | dpi | pages | colour components
CASES=(
  "Hub HP|Flatbed|Color|300|1|3"
  "Hub HP|Flatbed|Color|150|1|3"
  "Hub HP|Flatbed|Gray|300|1|1"
  "Hub HP|Flatbed|Gray|150|1|1"
  "Hub HP|ADF|Color|150|3|3"
  "Hub HP|ADF|Gray|300|3|1"
  "Hub HP|ADF Duplex|Gray|150|3|1"
  "Hub Brother|Flatbed|Color|150|1|3"
  "Hub Brother|ADF|Gray|150|3|1"
)
n=0
scans=0
# run_case "device|source|mode|dpi|pages|components"
run_case() {
  local c=$1 dev src mode dpi pages comps out dname got f w ch want
  IFS='|' read -r dev src mode dpi pages comps <<<"$c"
  n=$((n + 1))
  out="$TMP/case$n"
  mkdir -p "$out"
  dname=$(grep -o "airscan:e[0-9]*:$dev" <<<"$devices" | head -1)
  if [ "$src" = Flatbed ]; then
    sane scanimage -d "$dname" --source "$src" --mode "$mode" --resolution "$dpi" --format=jpeg -o "$out/p1.jpg" \
      >"$out/log" 2>&1 || fail "$c: scanimage failed: $(cat "$out/log")"
  else
    sane scanimage -d "$dname" --source "$src" --mode "$mode" --resolution "$dpi" --format=jpeg \
      --batch="$out/p%d.jpg" >"$out/log" 2>&1 || fail "$c: scanimage failed: $(cat "$out/log")"
  fi
  scans=$((scans + 1))
  got=$(ls "$out"/p*.jpg 2>/dev/null | wc -l)
  [ "$got" = "$pages" ] || fail "$c: $got pages, want $pages"
  for f in "$out"/p*.jpg; do
    [ -f "$f" ] || continue
    read -r w ch <<<"$(identify -format '%w %[channels]\n' "$f" 2>/dev/null | head -1)"
    # An A4-wide page, whatever the resolution asked: 8.27 to 8.5 inches.
    want=$((dpi * 827 / 100))
    [ "$w" -ge $((want - dpi / 5)) ] && [ "$w" -le $((want + dpi / 2)) ] || fail "$c: $f is $w px wide at $dpi dpi"
    case "$comps:$ch" in 3:srgb | 3:rgb | 1:gray) ;; *) fail "$c: $f has channels $ch, want $comps" ;; esac
  done
}
for c in "${CASES[@]}"; do run_case "$c"; done

# Black and white: airscan drops BlackAndWhite1, so the request is made as any eSCL client would.
# (The demo executor draws its page in colour whatever it is asked; the simulators' section
# checks the page itself.)
loc=$(api -D - -o /dev/null -X POST -H 'Content-Type: text/xml' --data-binary \
  '<scan:ScanSettings xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03" xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm"><pwg:InputSource>Platen</pwg:InputSource><scan:ColorMode>BlackAndWhite1</scan:ColorMode><scan:XResolution>150</scan:XResolution></scan:ScanSettings>' \
  "$HUB/eSCL/demo_hp_escl/ScanJobs" | tr -d '\r' | sed -n 's/^Location: //Ip')
[ -n "$loc" ] || fail "black and white: no job made"
api -o "$TMP/bw.jpg" "$loc/NextDocument" || fail "black and white: no page"
scans=$((scans + 1))
[ -s "$TMP/bw.jpg" ] || fail "black and white: no page"
api "$HUB/api/state" | jq -e '[.queue.jobs[] | select(.settings.colorMode == "bw")] | length == 1' >/dev/null ||
  fail "the black and white job is not in the queue as bw"

# Two clients at once on one scanner: each gets its own page, the queue ran them in turn.
dname=$(grep -o "airscan:e[0-9]*:Hub HP" <<<"$devices" | head -1)
sane scanimage -d "$dname" --mode Color --resolution 300 --format=jpeg -o "$TMP/c1.jpg" >"$TMP/c1.log" 2>&1 &
c1=$!
sane scanimage -d "$dname" --mode Gray --resolution 300 --format=jpeg -o "$TMP/c2.jpg" >"$TMP/c2.log" 2>&1 &
c2=$!
wait $c1 || fail "first concurrent client failed: $(cat "$TMP/c1.log")"
wait $c2 || fail "second concurrent client failed: $(cat "$TMP/c2.log")"
scans=$((scans + 2))
[ "$(identify -format '%[channels]' "$TMP/c1.jpg" 2>/dev/null)" = srgb ] || fail "first client did not get its colour page"
[ "$(identify -format '%[channels]' "$TMP/c2.jpg" 2>/dev/null)" = gray ] || fail "second client did not get its grey page"
# Job identifiers begin with their creation time in milliseconds: the last two are the pair.
# Times are whole seconds, so two jobs run in turn within one second start at the same time:
# the one that finished first is then the one that ran first.
api "$HUB/api/state" | jq -e '[.queue.jobs[] | select(.scannerId == "demo_hp_escl")] | sort_by(.id) | .[-2:] |
    (map(.status) == ["completed", "completed"]) and (sort_by([.startedAt, .finishedAt]) | .[0].finishedAt <= .[1].startedAt)' >/dev/null ||
  fail "the two concurrent jobs did not run one after the other: $(api "$HUB/api/state" | jq -c "[.queue.jobs[] | select(.scannerId == \"demo_hp_escl\") | {id, status, startedAt, finishedAt, source: .settings.source}] | sort_by(.id) | .[-3:]")"

# The demo hub's inbox: one document per scan, each by the client's address.
docs=$(api "$HUB/api/state" | jq '[.documents[] | select(.author == "127.0.0.1")] | length')
[ "$docs" -ge "$scans" ] || fail "$docs documents by 127.0.0.1 in the demo hub's inbox, want at least $scans"
scans=0

# ---- profiles backed by the device simulators, on the namespace's own loopback ----
# A second hub without the demo switch (which would scan every profile with the demo executor),
# with a data folder of its own.
HUB=http://127.0.0.1:$((PORT + 1))
in_ns env DBUS_SYSTEM_BUS_ADDRESS="$NOBUS" "$HUBBIN" -data "$TMP/data2" -headless -listen 127.0.0.1:$((PORT + 1)) >"$TMP/hub2.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 50); do api -o /dev/null "$HUB/api/auth/status" && break; sleep 0.1; done
api -X POST -d '{"esclServer":true}' "$HUB/api/settings/escl" >/dev/null
sim() { # sim <name> <devsim arguments...>
  local name=$1
  shift
  ip netns exec "$NS" "$DEVSIM" "$@" >"$TMP/sim-$name.log" 2>&1 &
  PIDS+=($!)
}
# The eSCL simulator offers no black and white: the hub's driver makes it from grey.
sim escl --device escl --address 127.0.0.2 --color-modes Grayscale8,RGB24
sim wsd --device wsd --address 127.0.0.3 --resolutions "150 300"
# Brother's native protocol takes the feeder whenever its sensor sees paper there: one
# simulator with sheets in the feeder, one with an empty feeder for the glass.
sim brother --device brother --address 127.0.0.4 --paper-sensor 1 --pages 3
sim brotherglass --device brother --address 127.0.0.7
sim broken --device escl --address 127.0.0.5 --pages 3 --drop-mid-page 2
sim slow --device escl --address 127.0.0.6 --pages 40 --page-delay 700
# probe <address> <flag the probe must set>: the identifier of the profile the probe made or
# updated. The probe's answer carries an identifier of its own: when an earlier try (a simulator
# still starting) already saved a profile for the address, the stored profile keeps its own, so
# the identifier is read from the stored profiles.
probe() {
  local id
  for _ in $(seq 30); do
    if api -X POST -d "{\"ip\":\"$1\"}" "$HUB/api/scanners/probe" | jq -e ".$2 == true" >/dev/null; then
      id=$(api "$HUB/api/state" | jq -r --arg ip "$1" "[.scanners[] | select(.ip == \$ip and .$2 == true) | .id] | first // empty")
      [ -n "$id" ] && { echo "$id"; return; }
    fi
    sleep 0.2
  done
  fail "the simulator at $1 was not found by a probe"
}
P_ESCL=$(probe 127.0.0.2 hasEscl)
P_WSD=$(probe 127.0.0.3 hasWsd)
P_BR=$(probe 127.0.0.4 hasNative54921)
P_BRG=$(probe 127.0.0.7 hasNative54921)
P_BROKEN=$(probe 127.0.0.5 hasEscl)
P_SLOW=$(probe 127.0.0.6 hasEscl)
cat >>"$TMP/sane/airscan.conf.new" <<CONF
[devices]
"Sim eSCL" = $HUB/eSCL/$P_ESCL/, eSCL
"Sim WSD" = $HUB/eSCL/$P_WSD/, eSCL
"Sim Brother" = $HUB/eSCL/$P_BR/, eSCL
"Sim Brother Glass" = $HUB/eSCL/$P_BRG/, eSCL
"Sim Broken" = $HUB/eSCL/$P_BROKEN/, eSCL
"Sim Slow" = $HUB/eSCL/$P_SLOW/, eSCL
[options]
discovery = disable
CONF
mv "$TMP/sane/airscan.conf.new" "$TMP/sane/airscan.conf"
devices=$(sane scanimage -L 2>&1)
SIM_CASES=(
  "Sim eSCL|Flatbed|Color|300|1|3"
  "Sim eSCL|Flatbed|Gray|150|1|1"
  "Sim eSCL|ADF|Color|150|3|3"
  "Sim eSCL|ADF Duplex|Gray|300|6|1"
  "Sim WSD|Flatbed|Color|300|1|3"
  "Sim WSD|Flatbed|Gray|150|1|1"
  "Sim WSD|ADF|Color|150|3|3"
  "Sim Brother Glass|Flatbed|Color|300|1|3"
  "Sim Brother Glass|Flatbed|Gray|150|1|1"
  "Sim Brother|ADF|Color|150|3|3"
)
for c in "${SIM_CASES[@]}"; do run_case "$c"; done

# Black and white through each simulator, asked for as any eSCL client would: the job asks its
# device for black and white; where the device lacks it (the eSCL simulator here) the hub's
# driver makes it from grey, so the page is one-component.
for p in "$P_ESCL" "$P_WSD" "$P_BRG"; do
  loc=$(api -D - -o /dev/null -X POST -H 'Content-Type: text/xml' --data-binary \
    '<scan:ScanSettings xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03" xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm"><pwg:InputSource>Platen</pwg:InputSource><scan:ColorMode>BlackAndWhite1</scan:ColorMode><scan:XResolution>150</scan:XResolution></scan:ScanSettings>' \
    "$HUB/eSCL/$p/ScanJobs" | tr -d '\r' | sed -n 's/^Location: //Ip')
  api -o "$TMP/bw-$p.jpg" "$loc/NextDocument" || fail "black and white from $p: no page"
  scans=$((scans + 1))
  done=no
  for _ in $(seq 50); do
    api "$HUB/api/state" | jq -e --arg p "$p" '[.queue.jobs[] | select(.scannerId == $p and .settings.colorMode == "bw" and
        .status == "completed")] | length == 1' >/dev/null && { done=yes; break; }
    sleep 0.1
  done
  [ $done = yes ] || fail "black and white from $p: no completed bw job"
done
[ "$(identify -format '%[channels]' "$TMP/bw-$P_ESCL.jpg" 2>/dev/null)" = gray ] ||
  fail "black and white made from grey is not one-component: $(identify "$TMP/bw-$P_ESCL.jpg" 2>&1)"

# An empty feeder (the Brother simulator's sensor says the glass): the client hears "out of
# documents", as from a scanner of its own.
dname=$(grep -o "airscan:e[0-9]*:Sim Brother Glass" <<<"$devices" | head -1)
sane scanimage -d "$dname" --source ADF --format=jpeg --batch="$TMP/empty%d.jpg" >"$TMP/empty.log" 2>&1
grep -q "out of documents" "$TMP/empty.log" || fail "an empty feeder did not read as one: $(cat "$TMP/empty.log")"

# A device that breaks off its second page: the client is told the job failed, the first page
# stays in the inbox and the job says why.
dname=$(grep -o "airscan:e[0-9]*:Sim Broken" <<<"$devices" | head -1)
sane scanimage -d "$dname" --source ADF --mode Color --resolution 150 --format=jpeg --batch="$TMP/br%d.jpg" \
  >"$TMP/broken.log" 2>&1 && fail "scanimage reports success for a device that broke off a page: $(cat "$TMP/broken.log") $(api "$HUB/api/state" | jq -c "[.queue.jobs[] | select(.scannerId == \"$P_BROKEN\") | .error]")"
[ -f "$TMP/br1.jpg" ] || fail "the page before the fault did not reach the client"
api "$HUB/api/state" | jq -e --arg p "$P_BROKEN" '[.queue.jobs[] | select(.scannerId == $p)] as $j | $j[0].targetDocId as $d |
    ($j | length == 1) and $j[0].status == "failed" and ($j[0].error | length > 0) and
    ([.documents[] | select(.id == $d)][0].pages | length == 1)' >/dev/null ||
  fail "the broken device's job: $(api "$HUB/api/state" | jq -c --arg p "$P_BROKEN" '[.queue.jobs[] | select(.scannerId == $p) | {status, error, targetDocId}]')"

# A client killed while its feeder job runs on a slow device: the queue job ends. Not through a
# shell function and without a time limit: the process killed must be scanimage itself (ip
# netns exec and env exec it).
dname=$(grep -o "airscan:e[0-9]*:Sim Slow" <<<"$devices" | head -1)
ip netns exec "$NS" env SANE_CONFIG_DIR="$TMP/sane" scanimage -d "$dname" --source ADF --mode Color --resolution 150 \
  --format=jpeg --batch="$TMP/k%d.jpg" >"$TMP/k.log" 2>&1 &
k=$!
for _ in $(seq 100); do
  api "$HUB/api/state" | jq -e '[.queue.jobs[] | select(.status == "running" and .pagesScanned >= 2)] | length == 1' \
    >/dev/null && break
  sleep 0.1
done
kill -9 $k 2>/dev/null
wait $k 2>/dev/null
# Killed between two pages it only stops asking: the hub gives the job up after 20 s of silence.
ended=no
for _ in $(seq 300); do
  if api "$HUB/api/state" | jq -e --arg p "$P_SLOW" '[.queue.jobs[] | select(.scannerId == $p and .status == "cancelled")] | length == 1' >/dev/null; then
    ended=yes
    break
  fi
  sleep 0.1
done
[ $ended = yes ] || fail "the killed client's job was not cancelled: $(api "$HUB/api/state" | jq -c --arg p "$P_SLOW" '[.queue.jobs[] | select(.scannerId == $p) | {status, pagesScanned, statusMessage}]')"

# The inbox: one document per finished scan, each by the client's address.
docs=$(api "$HUB/api/state" | jq '[.documents[] | select(.author == "127.0.0.1")] | length')
[ "$docs" -ge "$scans" ] || fail "$docs documents by 127.0.0.1 in the second hub's inbox, want at least $scans"

# Off again: nothing served, the file as it was but for the profiles added since.
cp "$TMP/data2/config.json" "$TMP/config.on"
api -X POST -d '{"esclServer":false}' "$HUB/api/settings/escl" >/dev/null
[ "$(api -o /dev/null -w '%{http_code}' "$HUB/eSCL/demo_hp_escl/ScannerStatus")" = 404 ] ||
  fail "switched off again, the status is still served"
LIMIT=20 sane scanimage -d "$dname" --format=jpeg -o "$TMP/off.jpg" >/dev/null 2>&1 && fail "switched off, scanimage still scans"
[ "$(jq -S 'del(.esclServer)' "$TMP/config.on")" = "$(jq -S . "$TMP/data2/config.json")" ] ||
  fail "switched off, config.json changed otherwise: $(diff "$TMP/config.on" "$TMP/data2/config.json")"
grep -q '"escl[SWP]' "$TMP/data2/config.json" && fail "switched off, config.json keeps a key of the setting"

if [ $FAILS -gt 0 ]; then
  echo "--- hub log"; tail -30 "$TMP/hub.log"
  exit 1
fi
echo "PASS: eSCL through the hub with scanimage: ${#CASES[@]} demo and ${#SIM_CASES[@]} simulator cases, black and white, two clients at once, a device fault, a killed client"

#!/bin/bash
# A 300 dpi A4 colour page scanned with scanimage (sane-airscan) through the hub's eSCL server,
# against the same page scanned by scanimage straight from the eSCL simulator, both in one run
# inside a network namespace of this benchmark's own (SANE programs never run outside one).
# The rounds alternate the two ways; the median times and their ratio are printed beside the
# target: the hub adds at most 10 %.
#   bench/escl_vs_direct.sh BUILD_DIR [ROUNDS]
set -u
build=${1:?build directory}
rounds=${2:-7}
[ "$(id -u)" = 0 ] || { echo "escl_vs_direct: needs root for its network namespace; not run"; exit 0; }
command -v scanimage >/dev/null && ls /usr/lib/*/sane/libsane-airscan.so.1 >/dev/null 2>&1 ||
  { echo "escl_vs_direct: scanimage and sane-airscan are not installed; not run"; exit 0; }
NS=pxb-$$-escl
TMP=$(mktemp -d /tmp/pxb-escl-XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  ip netns del "$NS" 2>/dev/null
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
ip netns add "$NS" || exit 1
ip -n "$NS" link set lo up
in_ns() { ip netns exec "$NS" "$@"; }
api() { in_ns curl -s --max-time 30 "$@"; }

# A page as a scanner sends it: 2480 x 3508 colour, about 2.5 MB of JPEG (the simulator's own
# striped pages compress to almost nothing).
convert -size 2480x3508 -seed 7 plasma:fractal -quality 90 -density 300 "$TMP/page.jpg" ||
  { echo "escl_vs_direct: ImageMagick could not make the page"; exit 1; }
in_ns "$build/tools/devsim/pelorix-devsim" --device escl --address 127.0.0.2 --page-file "$TMP/page.jpg" \
  >"$TMP/sim.log" 2>&1 &
PIDS+=($!)
# No system bus for the hub: nothing is announced anywhere.
in_ns env DBUS_SYSTEM_BUS_ADDRESS="unix:path=$TMP/no-bus" "$build/src/main/pelorix-hub" -data "$TMP/data" -headless \
  -listen 127.0.0.1:18797 >"$TMP/hub.log" 2>&1 &
PIDS+=($!)
HUB=http://127.0.0.1:18797
for _ in $(seq 100); do api -o /dev/null "$HUB/api/auth/status" && break; sleep 0.1; done
id=""
for _ in $(seq 30); do
  id=$(api -X POST -d '{"ip":"127.0.0.2"}' "$HUB/api/scanners/probe" | jq -r 'select(.hasEscl == true) | .id')
  [ -n "$id" ] && break
  sleep 0.2
done
[ -n "$id" ] || { echo "escl_vs_direct: the simulator was not found"; exit 1; }
api -X POST -d '{"esclServer":true}' "$HUB/api/settings/escl" >/dev/null
# Text recognition would read each stored page in the background while the next round runs.
api -X POST -d '{"textRecognition":false}' "$HUB/api/settings/documents" >/dev/null

mkdir -p "$TMP/sane"
echo airscan >"$TMP/sane/dll.conf"
cat >"$TMP/sane/airscan.conf" <<CONF
[devices]
"Direct" = http://127.0.0.2/eSCL/, eSCL
"Hub" = $HUB/eSCL/$id/, eSCL
[options]
discovery = disable
CONF
scan() { # scan <device> <output>: seconds taken
  local t0 t1
  t0=$(date +%s.%N)
  in_ns env SANE_CONFIG_DIR="$TMP/sane" timeout 120 scanimage -d "airscan:$1" --source Flatbed --mode Color \
    --resolution 300 -x 210 -y 297 --format=jpeg -o "$2" >/dev/null 2>&1 || { echo "scan through $1 failed" >&2; exit 1; }
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}
scan e0:Direct "$TMP/warm.jpg" >/dev/null
scan e1:Hub "$TMP/warm.jpg" >/dev/null
direct=()
hub=()
for i in $(seq "$rounds"); do
  direct+=("$(scan e0:Direct "$TMP/d$i.jpg")")
  hub+=("$(scan e1:Hub "$TMP/h$i.jpg")")
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
[ -n "${BENCH_KEEP_LOG:-}" ] && api "$HUB/api/state" | jq -r ".logs[-12:][]"
md=$(median "${direct[@]}")
mh=$(median "${hub[@]}")
size=$(identify -format '%wx%h' "$TMP/h1.jpg" 2>/dev/null)
cmp -s <(identify -format '%wx%h' "$TMP/d1.jpg") <(echo -n "$size") || echo "escl_vs_direct: the two ways gave pages of different sizes"
ratio=$(echo "$mh / $md" | bc -l)
verdict=$(echo "$ratio <= 1.10" | bc -l)
printf 'page %s, %d rounds: scanimage direct %.3f s, through the hub %.3f s (medians)\n' "$size" "$rounds" "$md" "$mh"
printf 'ratio hub/direct %.3f  (target <= 1.10: %s)\n' "$ratio" "$([ "$verdict" = 1 ] && echo met || echo MISSED)"

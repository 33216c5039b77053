#!/bin/sh
# /api/state throughput of the hub against nginx serving the same bytes as a static file, both
# on loopback (127.0.4.x), measured with wrk over ROUNDS pairs (default 3). Prints the median
# requests per second of each and the median ratio, and with a TARGET whether it reaches it.
# Both servers run on the same processors (PIN, default 0,1) and wrk on others (WRK_PIN,
# default 2-5); each server's CPU time during its runs gives its requests per CPU-second, and
# with CPU_TARGET whether the hub's per-CPU rate reaches that multiple of nginx's.
#   bench/state_vs_nginx.sh BUILD_DIR [DOCS] [PAGES] [SECONDS] [TARGET] [CPU_TARGET]
# IO_THREADS: the in-process hub's I/O threads (default: its own choice), to compare.
# DOCS "demo": the whole pelorix-hub process in demo mode on a fresh data folder (its small
# state), instead of an in-process hub with DOCS synthetic documents of PAGES pages.
set -eu
build=${1:?build directory}
docs=${2:-20}
pages=${3:-3}
secs=${4:-5}
target=${5:-}
cpu_target=${6:-}
pin=${PIN:-0,1}
wrk_pin=${WRK_PIN:-2-5}
command -v taskset >/dev/null || { echo "taskset is not installed" >&2; exit 1; }
nginx_addr=127.0.4.2:18787
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || { echo "nginx is not installed" >&2; exit 1; }

tmp=$(mktemp -d)
hub_pid=
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  [ -n "$hub_pid" ] && kill "$hub_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

mkdir -p "$tmp/www/api" "$tmp/logs"
if [ "$docs" = demo ]; then
  port=18788
  taskset -c "$pin" "$build/src/main/pelorix-hub" -headless -demo -data "$tmp/data" -listen "127.0.4.1:$port" >/dev/null 2>&1 &
  hub_pid=$!
  for _ in $(seq 100); do curl -sf -o "$tmp/www/api/state" "http://127.0.4.1:$port/api/state" && break; sleep 0.1; done
  [ -s "$tmp/www/api/state" ] || { echo "the demo hub did not answer" >&2; exit 1; }
else
  mkfifo "$tmp/hold"
  taskset -c "$pin" "$build/bench/bench_server" --serve "$docs" "$pages" "$tmp/www/api/state" <"$tmp/hold" >"$tmp/port" &
  hub_pid=$!
  exec 3>"$tmp/hold"  # keeps the hub serving until this script ends
  for _ in $(seq 100); do [ -s "$tmp/port" ] && break; sleep 0.1; done
  port=$(cat "$tmp/port")
fi

cat >"$tmp/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $tmp/nginx.pid;
error_log $tmp/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/logs;
  proxy_temp_path $tmp/logs;
  fastcgi_temp_path $tmp/logs;
  uwsgi_temp_path $tmp/logs;
  scgi_temp_path $tmp/logs;
  server {
    listen $nginx_addr;
    root $tmp/www;
    location = /api/state { default_type "application/json; charset=utf-8"; add_header Cache-Control no-store; }
  }
}
EOF
taskset -c "$pin" "$nginx" -p "$tmp" -c "$tmp/nginx.conf" &
nginx_pid=$!
for _ in $(seq 50); do wrk -t1 -c1 -d1s "http://$nginx_addr/api/state" >/dev/null 2>&1 && break; sleep 0.1; done

bytes=$(wc -c <"$tmp/www/api/state")
# Four client threads: with two, wrk itself is the limit on the 3 MB state before the hub is.
# CPU seconds a process has used so far (user and system, from /proc).
cpu() { awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"; }
# One wrk run against URL on the server PID: "requests/s requests-per-CPU-second".
rps() {
  c0=$(cpu "$2")
  out=$(taskset -c "$wrk_pin" wrk -t"${WRK_THREADS:-4}" -c32 -d"${secs}s" "$1")
  c1=$(cpu "$2")
  echo "$out" | awk -v c="$c0" -v d="$c1" '/requests in/ { n = $1 } /Requests\/sec/ { r = $2 }
    END { used = d - c; printf "%s %.0f", r, (used > 0 ? n / used : 0) }'
}
# ROUNDS pairs, hub then nginx, so that a machine whose speed drifts meets both alike; the
# figures are the medians, the ratio the median of the pairs' ratios.
rounds=${ROUNDS:-3}
: >"$tmp/pairs"
for _ in $(seq "$rounds"); do
  echo "$(rps "http://127.0.4.1:$port/api/state" "$hub_pid") $(rps "http://$nginx_addr/api/state" "$nginx_pid")" >>"$tmp/pairs"
done
med() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
hub=$(awk '{ print $1 }' "$tmp/pairs" | med)
ngx=$(awk '{ print $3 }' "$tmp/pairs" | med)
ratio=$(awk '{ print $1 / $3 }' "$tmp/pairs" | med)
hub_cpu=$(awk '{ print $2 }' "$tmp/pairs" | med)
ngx_cpu=$(awk '{ print $4 }' "$tmp/pairs" | med)
cpu_ratio=$(awk '{ print ($4 > 0 ? $2 / $4 : 0) }' "$tmp/pairs" | med)
if [ "$docs" = demo ]; then echo "state bytes: $bytes (demo hub)"; else echo "state bytes: $bytes (documents $docs x $pages pages)"; fi
echo "hub   /api/state: $hub req/s, $hub_cpu per CPU-second (on CPUs $pin)"
echo "nginx static:     $ngx req/s, $ngx_cpu per CPU-second (on CPUs $pin)"
awk -v r="$ratio" -v n="$rounds" -v t="$target" 'BEGIN {
  printf "ratio hub/nginx: %.2f (median of %d pairs)", r, n
  if (t != "") printf "  target >= %s  %s", t, (r >= t ? "met" : "MISSED")
  printf "\n"
}'
awk -v r="$cpu_ratio" -v n="$rounds" -v t="$cpu_target" 'BEGIN {
  printf "ratio hub/nginx per CPU-second: %.2f (median of %d pairs)", r, n
  if (t != "") printf "  target >= %s  %s", t, (r >= t ? "met" : "MISSED")
  printf "\n"
}'

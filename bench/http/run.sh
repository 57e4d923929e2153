#!/usr/bin/env bash
# The browsing service against nginx serving the same files statically, with wrk:
# 64 connections asking for random pictures out of 1000 catalogued ones, for pictures
# of 20 KB and of 200 KB. Both servers run side by side; each is loaded in turn.
# Environment: BENCH_BIN (from bench/run), HTTP_BENCH_SECONDS per round (default 6),
# HTTP_BENCH_ROUNDS (default 5), HTTP_BENCH_COUNT (pictures per size, default 1000).
set -euo pipefail
PICSERVER_ROOT=${PICSERVER_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
. "$PICSERVER_ROOT/scripts/lib.sh"
ensure_packages wrk nginx-light

BIN=${BENCH_BIN:-$PICSERVER_ROOT/build-bench/bin}
SECONDS_EACH=${HTTP_BENCH_SECONDS:-6}
COUNT=${HTTP_BENCH_COUNT:-1000}
SIZES=(20480 204800)
HERE=$(cd "$(dirname "$0")" && pwd)
TICKS=$(getconf CLK_TCK)

work=$(mktemp -d /tmp/picserver-http-bench.XXXXXX)
chmod 755 "$work"
server_pid= nginx_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# CPU ticks (user + system, all threads) of the given processes; for nginx the master
# and its workers.
cpu_ticks() {
  local total=0 pid
  for pid in "$@"; do
    [ -r "/proc/$pid/stat" ] || continue
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$total"
}
nginx_pids() { echo "$nginx_pid" $(pgrep -P "$nginx_pid" || true); }

# wrk_rps URL PATHFILE: requests per second of one run.
wrk_rps() {
  wrk -t2 -c64 -d"${SECONDS_EACH}s" -s "$HERE/random_path.lua" "$1" -- "$2" > "$work/wrk.out" 2>&1
  if grep -q 'Non-2xx' "$work/wrk.out"; then
    echo "wrk saw errors:" >&2
    cat "$work/wrk.out" >&2
    exit 1
  fi
  grep 'Socket errors' "$work/wrk.out" >&2 || true
  awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out"
}

port=$(free_port)
metrics_port=$(free_port)  # the same service counting every request for /metrics
echo "Filing and cataloguing $COUNT pictures of each size..."
HTTP_BENCH_METRICS_PORT=$metrics_port "$BIN/http_bench_server" "$work" "$PICSERVER_ROOT/resources" "$port" "$COUNT" "${SIZES[@]}" &
server_pid=$!
for _ in $(seq 600); do
  [ -f "$work/ready" ] && break
  kill -0 "$server_pid" 2>/dev/null || { echo "bench server failed"; exit 1; }
  sleep 0.1
done
[ -f "$work/ready" ] || { echo "bench server did not start"; exit 1; }

nginx_port=$(free_port)
mkdir -p "$work/nginx/logs"
temp_paths=
for kind in client-body proxy fastcgi scgi uwsgi; do
  if nginx -V 2>&1 | grep -q -- "--http-$kind-temp-path"; then
    directive=${kind//-/_}_temp_path
    mkdir -p "$work/nginx/$kind"
    temp_paths+="  $directive $work/nginx/$kind;"$'\n'
  fi
done
user_line=
[ "$(id -u)" -eq 0 ] && user_line="user root;"
cat > "$work/nginx/nginx.conf" <<CONF
$user_line
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
http {
$temp_paths
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000000;
  keepalive_timeout 65;
  types { image/jpg jpg; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/storage/uploaded;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" &
nginx_pid=$!
sleep 0.5
kill -0 "$nginx_pid" 2>/dev/null || { echo "nginx failed:"; cat "$work/nginx/logs/error.log"; exit 1; }

first_hash=$(head -1 "$work/paths-20480.hash")
first_file=$(head -1 "$work/paths-20480.file")
cmp <(curl -sf "http://127.0.0.1:$port$first_hash") <(curl -sf "http://127.0.0.1:$nginx_port$first_file") ||
  { echo "the two servers give different bytes"; exit 1; }

ROUNDS=${HTTP_BENCH_ROUNDS:-5}
echo "wrk -t2 -c64, $ROUNDS rounds of ${SECONDS_EACH}s per server and size, alternating; random pictures out of $COUNT per size; $(nproc) cores"
# cores_used TICKS SECONDS: the average number of cores busy.
cores_used() { awk -v t="$1" -v hz="$TICKS" -v s="$2" 'BEGIN {printf "%.2f", t / hz / s}'; }
declare -A ours theirs counted plain
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {printf "%.0f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
for size in "${SIZES[@]}"; do
  # A short warm-up puts the files into the page cache for both.
  SECONDS_EACH=2 wrk_rps "http://127.0.0.1:$port" "$work/paths-$size.hash" > /dev/null
  SECONDS_EACH=2 wrk_rps "http://127.0.0.1:$nginx_port" "$work/paths-$size.file" > /dev/null
  # Rounds alternate between the two servers so that a change in the machine's other
  # load falls on both alike.
  sum_ours=0 sum_theirs=0 ticks_ours=0 ticks_theirs=0
  counted_rounds=() plain_rounds=()
  for round in $(seq "$ROUNDS"); do
    # With and without metrics back to back, in turns first, so that the other load on
    # the machine falls on both alike; their medians are compared.
    counted_first=$((round % 2))
    if [ "$counted_first" = 1 ]; then
      rps=$(wrk_rps "http://127.0.0.1:$metrics_port" "$work/paths-$size.hash")
      counted_rounds+=("$rps")
      echo "  round $round, $size bytes: picserver with metrics $rps req/s"
    fi

    before=$(cpu_ticks "$server_pid")
    rps=$(wrk_rps "http://127.0.0.1:$port" "$work/paths-$size.hash")
    ticks_ours=$((ticks_ours + $(cpu_ticks "$server_pid") - before))
    sum_ours=$(awk -v a="$sum_ours" -v b="$rps" 'BEGIN {print a + b}')
    plain_rounds+=("$rps")
    echo "  round $round, $size bytes: picserver $rps req/s"
    if [ "$counted_first" = 0 ]; then
      rps=$(wrk_rps "http://127.0.0.1:$metrics_port" "$work/paths-$size.hash")
      counted_rounds+=("$rps")
      echo "  round $round, $size bytes: picserver with metrics $rps req/s"
    fi

    before=$(cpu_ticks $(nginx_pids))
    rps=$(wrk_rps "http://127.0.0.1:$nginx_port" "$work/paths-$size.file")
    ticks_theirs=$((ticks_theirs + $(cpu_ticks $(nginx_pids)) - before))
    sum_theirs=$(awk -v a="$sum_theirs" -v b="$rps" 'BEGIN {print a + b}')
    echo "  round $round, $size bytes: nginx $rps req/s"
  done
  ours[$size]=$(awk -v a="$sum_ours" -v n="$ROUNDS" 'BEGIN {printf "%.0f", a / n}')
  theirs[$size]=$(awk -v a="$sum_theirs" -v n="$ROUNDS" 'BEGIN {printf "%.0f", a / n}')
  counted[$size]=$(median "${counted_rounds[@]}")
  plain[$size]=$(median "${plain_rounds[@]}")
  busy=$((ROUNDS * SECONDS_EACH))
  echo "size $size bytes: picserver ${ours[$size]} req/s using $(cores_used $ticks_ours $busy) cores;" \
       "nginx ${theirs[$size]} req/s using $(cores_used $ticks_theirs $busy) cores"
done
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$server_pid/status")
hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$server_pid/status")
echo "picserver memory: resident $((rss / 1024)) MiB, peak $((hwm / 1024)) MiB"

for size in "${SIZES[@]}"; do
  kb=$((size / 1024))
  ratio=$(awk -v a="${ours[$size]}" -v b="${theirs[$size]}" 'BEGIN {printf "%.2f", a / b}')
  echo "http-${kb}k: ours ${ours[$size]} req/s, reference ${theirs[$size]} req/s, ratio $ratio"
done
# The cost of the request counts: the same service with metrics on against it with them
# off, medians of the rounds.
for size in "${SIZES[@]}"; do
  kb=$((size / 1024))
  ratio=$(awk -v a="${counted[$size]}" -v b="${plain[$size]}" 'BEGIN {printf "%.3f", a / b}')
  echo "http-metrics-${kb}k: ours ${counted[$size]} req/s, reference ${plain[$size]} req/s, ratio $ratio"
done

#!/usr/bin/env bash
# The browsing service against nginx serving the same files statically (sendfile), with
# wrk asking for random pictures out of those catalogued: pictures of 20 KB, 200 KB,
# 2 MB and 8 MB, with wrk -t2 -c64 and -t4 -c256; the server's CPU per request and
# resident memory beside nginx's; cached 320-wide thumbnails against nginx serving the
# same thumbnail files; first (uncached) thumbnails of 2 MB JPEGs through the server
# against a bare libvips loop on the same files with as many threads as the server has
# workers. Both servers run side by side; each is loaded in turn. Beside each rate, the
# 99th percentile of the latency wrk saw with either server (http-p99-...). For every
# picture size nginx is also measured against itself on a second port in the same
# rounds (http-control-...): where wrk is the limit (its busy cores are printed) and
# where the server is, that band says how far the machine alone moves a ratio.
# Environment: BENCH_BIN (from bench/run), HTTP_BENCH_SECONDS per round (default 6),
# HTTP_BENCH_ROUNDS (default 5), HTTP_BENCH_LARGE_ROUNDS (where wrk is the limit: every
# size with -t2, 2 MB and 8 MB with -t4; default 10),
# HTTP_BENCH_COUNT (pictures per size up to 200 KB,
# default 1000), HTTP_BENCH_LARGE_COUNT (per size above, default 40),
# HTTP_BENCH_THUMBS (2 MB JPEGs for thumbnails, default 120; 0 leaves the thumbnail
# figures out, for a run on the rates alone), HTTP_BENCH_CONFIGS
# (default "2x64 4x256"), HTTP_BENCH_SIZES (default "20480 204800 2097152 8388608").
# The server's own knobs, for comparing its choices: HTTP_BENCH_IO_THREADS,
# HTTP_BENCH_CONNECTIONS_PER_THREAD (0 deals connections to the I/O threads in turn),
# HTTP_BENCH_SENDFILE_FROM (bytes).
# HTTP_BENCH_SCHEME=https (what bench/run https sets): the same over TLS against nginx
# with the same certificate (P-256, made by the run) and cipher, pictures of 20 KB and
# 2 MB (figures https-20k, https-2m, ...), nginx against itself at every size, no
# thumbnails or metrics figures.
set -euo pipefail
PICSERVER_ROOT=${PICSERVER_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
. "$PICSERVER_ROOT/scripts/lib.sh"
ensure_packages wrk nginx-light

BIN=${BENCH_BIN:-$PICSERVER_ROOT/build-bench/bin}
SECONDS_EACH=${HTTP_BENCH_SECONDS:-6}
COUNT=${HTTP_BENCH_COUNT:-1000}
LARGE_COUNT=${HTTP_BENCH_LARGE_COUNT:-40}
THUMBS=${HTTP_BENCH_THUMBS:-120}
SCHEME=${HTTP_BENCH_SCHEME:-http}
default_sizes="20480 204800 2097152 8388608"
[ "$SCHEME" = https ] && default_sizes="20480 2097152"
read -r -a SIZES <<< "${HTTP_BENCH_SIZES:-$default_sizes}"
read -r -a CONFIGS <<< "${HTTP_BENCH_CONFIGS:-2x64 4x256}"
WORKERS=${HTTP_BENCH_WORKERS:-4}
export HTTP_BENCH_WORKERS=$WORKERS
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

# Proportional set sizes summed over the given processes, in KiB (shared pages counted
# once across nginx's workers), and of it the anonymous memory (heap, stacks: Pss_Anon).
# The rest is mapped files, mostly libraries, whose share falls as other processes map
# the same ones (a test run of the server beside the bench) and which the page cache
# may drop: it moved the figure between 36 and 65 MiB from run to run, so it is printed
# apart.
pss_kib() {
  local total=0 anon=0 pid
  for pid in "$@"; do
    [ -r "/proc/$pid/smaps_rollup" ] || continue
    read -r p a < <(awk '/^Pss:/ {p = $2} /^Pss_Anon:/ {a = $2} END {print p, a + 0}' "/proc/$pid/smaps_rollup")
    total=$((total + p)) anon=$((anon + a))
  done
  echo "$total $anon"
}
# peak_start FILE PIDS...: samples the memory of PIDS every 0.2 s into FILE (the peak:
# "TOTAL ANON" in KiB).
peak_start() {
  local file=$1
  shift
  (peak=0; while true; do read -r now anon < <(pss_kib "$@"); [ "$now" -gt "$peak" ] && peak=$now && echo "$peak $anon" > "$file"; sleep 0.2; done) &
  sampler_pid=$!
}
peak_stop() { kill "$sampler_pid" 2>/dev/null; wait "$sampler_pid" 2>/dev/null || true; }

# wrk_rps URL PATHFILE: requests per second of one run, with WRK_THREADS and WRK_CONNS;
# the run's 99th percentile of latency, in microseconds, goes to $work/wrk.p99.
WRK_THREADS=2 WRK_CONNS=64
# wrk's own CPU seconds (user, system) go to $work/wrk.time: a wrk that keeps every
# one of its threads busy is the limit, whichever server it loads.
wrk_rps() {
  local TIMEFORMAT='%U %S'
  { time wrk --latency -t"$WRK_THREADS" -c"$WRK_CONNS" -d"${SECONDS_EACH}s" -s "$HERE/random_path.lua" "$1" -- "$2" > "$work/wrk.out" 2>&1 || true; } 2> "$work/wrk.time"
  if grep -q 'Non-2xx' "$work/wrk.out"; then
    echo "wrk saw errors:" >&2
    cat "$work/wrk.out" >&2
    exit 1
  fi
  grep 'Socket errors' "$work/wrk.out" >&2 || true
  if ! grep -q '^Requests/sec:' "$work/wrk.out"; then
    echo "wrk gave no figure:" >&2
    cat "$work/wrk.out" >&2
    kill -0 "$server_pid" 2>/dev/null || echo "the bench server has ended" >&2
    kill -0 "$nginx_pid" 2>/dev/null || echo "nginx has ended" >&2
    exit 1
  fi
  awk '/^p99-us:/ {print $2}' "$work/wrk.out" > "$work/wrk.p99"
  awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out"
}

port=$(free_port)
metrics_port=$(free_port)  # the same service counting every request for /metrics
# HTTPS: both servers take one certificate and key; the port of ours that wrk loads.
tls_env=() nginx_tls= curl_tls=() load_port=$port thumbs_arg=("thumbs:$THUMBS")
if [ "$SCHEME" = https ]; then
  mkdir -p "$work/tls"
  (cd "$work/tls" &&
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 \
      -subj /CN=bench-ca &&
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr \
      -subj /CN=localhost &&
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > server.ext &&
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
      -extfile server.ext && chmod 600 server.key) > /dev/null 2>&1
  load_port=$(free_port)
  tls_env=(HTTP_BENCH_TLS_PORT=$load_port HTTP_BENCH_TLS_CERT=$work/tls/server.pem HTTP_BENCH_TLS_KEY=$work/tls/server.key)
  # The cipher lists of the server's own context (common/tls_context.cpp), so that both
  # negotiate the same; the TLS 1.3 suites are OpenSSL's on both sides.
  nginx_tls="ssl_certificate $work/tls/server.pem; ssl_certificate_key $work/tls/server.key;
  ssl_protocols TLSv1.2 TLSv1.3; ssl_prefer_server_ciphers on; ssl_session_cache off;
  ssl_ciphers ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305;"
  curl_tls=(--cacert "$work/tls/ca.pem")
  thumbs_arg=() THUMBS=0
  # Kernel TLS lets nginx send a file by sendfile inside TLS; it needs the kernel's tls
  # module, which a TCP socket takes as its upper layer protocol.
  if python3 -c 'import socket; l = socket.socket(); l.bind(("127.0.0.1", 0)); l.listen(); s = socket.create_connection(l.getsockname()); s.setsockopt(socket.IPPROTO_TCP, 31, b"tls")' 2> /dev/null; then
    nginx_tls+=" ssl_conf_command Options KTLS;"
    echo "kernel TLS: the kernel has the tls module; nginx sends files by sendfile inside TLS (ssl_conf_command Options KTLS), picserver encrypts in user space"
  else
    echo "kernel TLS: this kernel has no tls module (TCP_ULP \"tls\" refused): both servers encrypt in user space"
  fi
fi
size_args=()
for size in "${SIZES[@]}"; do
  if [ "$size" -le 204800 ]; then size_args+=("$size:$COUNT"); else size_args+=("$size:$LARGE_COUNT"); fi
done
echo "Filing and cataloguing ${size_args[*]} pictures (size:count)${thumbs_arg:+ and $THUMBS JPEGs for thumbnails}..."
env HTTP_BENCH_METRICS_PORT=$metrics_port "${tls_env[@]}" "$BIN/http_bench_server" "$work" "$PICSERVER_ROOT/resources" \
  "$port" "$COUNT" "${size_args[@]}" "${thumbs_arg[@]}" &
server_pid=$!
for _ in $(seq 600); do
  [ -f "$work/ready" ] && break
  kill -0 "$server_pid" 2>/dev/null || { echo "bench server failed"; exit 1; }
  sleep 0.1
done
[ -f "$work/ready" ] || { echo "bench server did not start"; exit 1; }

nginx_port=$(free_port)
control_port=$(free_port)  # the same nginx again, measured against itself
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
    listen 127.0.0.1:$nginx_port${nginx_tls:+ ssl};
    listen 127.0.0.1:$control_port${nginx_tls:+ ssl};
    $nginx_tls
    root $work/storage/uploaded;
    location /thumbs/ { alias $work/home/thumbnails/; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" &
nginx_pid=$!
sleep 0.5
kill -0 "$nginx_pid" 2>/dev/null || { echo "nginx failed:"; cat "$work/nginx/logs/error.log"; exit 1; }

first_hash=$(head -1 "$work/paths-${SIZES[0]}.hash")
first_file=$(head -1 "$work/paths-${SIZES[0]}.file")
cmp <(curl -sf "${curl_tls[@]}" "$SCHEME://127.0.0.1:$load_port$first_hash") \
  <(curl -sf "${curl_tls[@]}" "$SCHEME://127.0.0.1:$nginx_port$first_file") ||
  { echo "the two servers give different bytes"; exit 1; }
if [ "$SCHEME" = https ]; then
  # What each negotiates with a client of OpenSSL's defaults, as wrk is.
  negotiated() { openssl s_client -connect "127.0.0.1:$1" -CAfile "$work/tls/ca.pem" < /dev/null 2> /dev/null | awk '/^New, / {print $2, $NF}'; }
  ours_tls=$(negotiated "$load_port") theirs_tls=$(negotiated "$nginx_port")
  echo "TLS: picserver $ours_tls, nginx $theirs_tls"
  [ -n "$ours_tls" ] && [ "$ours_tls" = "$theirs_tls" ] || { echo "the two servers negotiate differently"; exit 1; }
fi

ROUNDS=${HTTP_BENCH_ROUNDS:-5}
# Where wrk is the limit, single rounds spread more: more rounds.
LARGE_ROUNDS=${HTTP_BENCH_LARGE_ROUNDS:-10}
# cores_used TICKS SECONDS: the average number of cores busy.
cores_used() { awk -v t="$1" -v hz="$TICKS" -v s="$2" 'BEGIN {printf "%.2f", t / hz / s}'; }
# ratio A B: A / B to two places (0 when B is 0); average SUM: SUM over the rounds.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }
average() { awk -v a="$1" -v n="$rounds" 'BEGIN {printf "%.0f", a / n}'; }
# per_reply CPU_SECONDS SUM: microseconds of CPU per reply over rounds whose rates add up
# to SUM.
per_reply() { awk -v c="$1" -v r="$2" -v s="$SECONDS_EACH" 'BEGIN {printf "%.1f", c * 1e6 / (r * s)}'; }
# mean VALUES...: their mean to two places.
mean() { printf '%s\n' "$@" | awk '{s += $1} END {printf "%.2f", s / NR}'; }
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {printf "%.0f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
label() { if [ "$1" -ge 1048576 ]; then echo "$(($1 / 1048576))m"; else echo "$(($1 / 1024))k"; fi; }
figures=()

# First thumbnails before anything else makes them: each round of the server empties
# the cache and asks for every thumbnail once from as many connections as it has
# workers; each round of the bare libvips loop makes the same thumbnails with as many
# threads. Which goes first alternates from round to round, as for the rates below.
first_ours=() first_theirs=()
first_server() {
  rm -rf "$work/home/thumbnails"
  first_ours+=("$(/usr/bin/python3 "$HERE/first_thumbnails.py" "$port" "$WORKERS" "$work/paths-thumbs.hash")")
}
first_loop() { first_theirs+=("$("$BIN/http_bench_server" --vips-loop "$WORKERS" "$work/paths-thumbs.src")"); }
thumb_sizes=()
if [ "$THUMBS" -gt 0 ]; then
  thumb_sizes=(thumbs)
  for round in 1 2 3 4; do
    if [ $((round % 2)) = 1 ]; then first_server; first_loop; else first_loop; first_server; fi
    echo "  first thumbnails, round $round: picserver ${first_ours[-1]}/s, libvips loop ${first_theirs[-1]}/s ($WORKERS threads)"
  done
  fo=$(mean "${first_ours[@]}") ft=$(mean "${first_theirs[@]}")
  figures+=("http-first-thumbnails: ours $fo thumbnails/s, reference $ft thumbnails/s, ratio $(ratio "$fo" "$ft")")
fi

# measure SIDE (ours, nginx, or control: nginx on its second port): one round of that
# server for the size in hand; adds to sum_SIDE, ticks_SIDE, client_SIDE (wrk's CPU
# seconds), peak_SIDE, rounds_SIDE and p99_SIDE (the round's 99th percentile, us).
measure() {
  local side=$1 url paths pids rps before peak anon p99
  local -n sum=sum_$side ticks=ticks_$side peak_of=peak_$side anon_of=anon_$side list=rounds_$side \
    client=client_$side tail=p99_$side
  case $side in
    ours) url=$SCHEME://127.0.0.1:$load_port paths=$ours_paths pids=$server_pid ;;
    nginx) url=$SCHEME://127.0.0.1:$nginx_port paths=$theirs_paths pids=$(nginx_pids) ;;
    control) url=$SCHEME://127.0.0.1:$control_port paths=$theirs_paths pids=$(nginx_pids) ;;
  esac
  [ "$measure_memory" = 1 ] && peak_start "$work/peak" $pids
  before=$(cpu_ticks $pids)
  rps=$(wrk_rps "$url" "$paths")
  ticks=$((ticks + $(cpu_ticks $pids) - before))
  if [ "$measure_memory" = 1 ]; then
    peak_stop
    read -r peak anon < "$work/peak"
    [ "$peak" -gt "$peak_of" ] && peak_of=$peak anon_of=$anon
  fi
  sum=$(awk -v a="$sum" -v b="$rps" 'BEGIN {print a + b}')
  client=$(awk -v a="$client" '{print a + $1 + $2}' "$work/wrk.time")
  list+=("$rps")
  p99=$(cat "$work/wrk.p99")
  tail+=("$p99")
  case $side in ours) side=picserver ;; control) side="nginx again" ;; esac
  echo "  round $round, $name: $side $rps req/s, p99 $(ms "$p99") ms"
}
# ms MICROSECONDS: in milliseconds to two places.
ms() { awk -v u="$1" 'BEGIN {printf "%.2f", u / 1000}'; }
# round_range LIST LIST: the lowest and highest ratio of the two lists' rounds, pairwise.
round_range() {
  local -n a=$1 b=$2
  paste -d' ' <(printf '%s\n' "${a[@]}") <(printf '%s\n' "${b[@]}") |
    awk '{r = $1 / $2; if (NR == 1 || r < lo) lo = r; if (NR == 1 || r > hi) hi = r} END {printf "%.2f to %.2f", lo, hi}'
}
counted_round() { counted_rounds+=("$(wrk_rps "http://127.0.0.1:$metrics_port" "$ours_paths")"); }

declare -A counted plain
for config in "${CONFIGS[@]}"; do
  WRK_THREADS=${config%x*} WRK_CONNS=${config#*x}
  suffix=; [ "$config" = 2x64 ] || suffix="-t${WRK_THREADS}c${WRK_CONNS}"
  echo "wrk -t$WRK_THREADS -c$WRK_CONNS, $ROUNDS rounds ($LARGE_ROUNDS where wrk is the limit) of ${SECONDS_EACH}s per server and size, alternating; $(nproc) cores"
  for size in "${SIZES[@]}" "${thumb_sizes[@]}"; do
    # wrk is the limit with two threads at every size, and with four above 200 KB (it
    # prints how busy it was): there a round's figure moves with the machine, so more
    # rounds. nginx is also measured against itself on its second port in the same
    # rounds, to show how far from 1.0 the machine alone moves a ratio.
    client_bound=0
    [ "$size" != thumbs ] && { [ "$WRK_THREADS" -le 2 ] || [ "$size" -gt 204800 ]; } && client_bound=1
    # wrk decrypts every byte too: the band of nginx against itself at every size.
    [ "$SCHEME" = https ] && client_bound=1
    rounds=$ROUNDS
    [ "$client_bound" = 1 ] && rounds=$LARGE_ROUNDS
    ours_paths=$work/paths-$size.hash theirs_paths=$work/paths-$size.file
    name=$([ "$size" = thumbs ] && echo thumb320 || label "$size")
    # A short warm-up puts the files into the page cache for both (and makes thumbnails).
    SECONDS_EACH=2 wrk_rps "$SCHEME://127.0.0.1:$load_port" "$ours_paths" > /dev/null
    SECONDS_EACH=2 wrk_rps "$SCHEME://127.0.0.1:$nginx_port" "$theirs_paths" > /dev/null
    with_metrics=0
    [ "$config" = 2x64 ] && [ "$size" != thumbs ] && [ "$size" -le 204800 ] && [ "$SCHEME" = http ] && with_metrics=1
    with_control=0
    [ "$size" != thumbs ] && with_control=1
    measure_memory=0
    [ "$size" = 8388608 ] && [ "$WRK_CONNS" -ge 256 ] && measure_memory=1
    sum_ours=0 sum_nginx=0 sum_control=0 ticks_ours=0 ticks_nginx=0 ticks_control=0
    client_ours=0 client_nginx=0 client_control=0
    peak_ours=0 peak_nginx=0 peak_control=0 anon_ours=0 anon_nginx=0 anon_control=0
    counted_rounds=() rounds_ours=() rounds_nginx=() rounds_control=() p99_ours=() p99_nginx=() p99_control=()
    for round in $(seq "$rounds"); do
      # The servers take turns, and which goes first alternates from round to round
      # (ours, nginx; nginx, ours; ...), so that a machine that speeds up or slows down
      # during the run (other guests of the host) favours neither. With metrics and
      # without back to back, in turns first; the control mirrors ours around nginx.
      if [ $((round % 2)) = 1 ]; then
        if [ "$with_metrics" = 1 ]; then counted_round; fi
        measure ours
        measure nginx
        if [ "$with_control" = 1 ]; then measure control; fi
      else
        if [ "$with_control" = 1 ]; then measure control; fi
        measure nginx
        measure ours
        if [ "$with_metrics" = 1 ]; then counted_round; fi
      fi
    done
    ours=$(average "$sum_ours") theirs=$(average "$sum_nginx")
    busy=$((rounds * SECONDS_EACH))
    echo "$name: picserver $ours req/s using $(cores_used $ticks_ours $busy) cores; nginx $theirs req/s using $(cores_used $ticks_nginx $busy) cores"
    # wrk's CPU per reply: where wrk keeps its cores busy with both, the server that
    # costs it less per reply is the faster, and where that is the same the ratio can
    # only be 1.0.
    echo "$name: wrk busy $(ratio "$client_ours" "$busy") of its $WRK_THREADS cores and $(per_reply "$client_ours" "$sum_ours") us per reply with picserver, $(ratio "$client_nginx" "$busy") and $(per_reply "$client_nginx" "$sum_nginx") us with nginx"
    # How far single rounds stray: a figure is only as sure as its rounds agree.
    echo "$name: ratios of single rounds from $(round_range rounds_ours rounds_nginx)"
    # The tail beside the rate: the median over the rounds of each round's 99th
    # percentile, and the range of the rounds' ratios.
    tail_ours=$(median "${p99_ours[@]}") tail_theirs=$(median "${p99_nginx[@]}")
    echo "$name: p99 picserver $(ms "$tail_ours") ms, nginx $(ms "$tail_theirs") ms; ratios of single rounds from $(round_range p99_ours p99_nginx)"
    figures+=("$SCHEME-$name$suffix: ours $ours req/s, reference $theirs req/s, ratio $(ratio "$ours" "$theirs")")
    # Lower is better here, as for memory.
    figures+=("$SCHEME-p99-$name$suffix: ours $(ms "$tail_ours") ms, reference $(ms "$tail_theirs") ms, ratio $(ratio "$tail_ours" "$tail_theirs")")
    if [ "$with_control" = 1 ]; then
      again=$(average "$sum_control")
      echo "$name: nginx against itself $(ratio "$again" "$theirs"), single rounds from $(round_range rounds_control rounds_nginx); p99 $(ms "$(median "${p99_control[@]}")") ms"
      figures+=("$SCHEME-control-$name$suffix: nginx again $again req/s, nginx $theirs req/s, ratio $(ratio "$again" "$theirs")")
    fi
    # CPU per request in microseconds of all the server's threads.
    cpu_ours=$(per_reply "$(awk -v t="$ticks_ours" -v hz="$TICKS" 'BEGIN {print t / hz}')" "$sum_ours")
    cpu_theirs=$(per_reply "$(awk -v t="$ticks_nginx" -v hz="$TICKS" 'BEGIN {print t / hz}')" "$sum_nginx")
    figures+=("$SCHEME-cpu-$name$suffix: ours $cpu_ours us/req, reference $cpu_theirs us/req, ratio $(ratio "$cpu_ours" "$cpu_theirs")")
    if [ "$measure_memory" = 1 ]; then
      echo "$name: memory at the peak, picserver $((peak_ours / 1024)) MiB ($((anon_ours / 1024)) MiB anonymous, $(((peak_ours - anon_ours) / 1024)) MiB mapped files), nginx $((peak_nginx / 1024)) MiB ($((anon_nginx / 1024)) MiB anonymous, $(((peak_nginx - anon_nginx) / 1024)) MiB mapped files)"
      figures+=("$SCHEME-memory-$name$suffix: ours $((peak_ours / 1024)) MiB, reference $((peak_nginx / 1024)) MiB, ratio $(ratio "$peak_ours" "$peak_nginx")")
    fi
    if [ "$with_metrics" = 1 ]; then
      counted[$size]=$(median "${counted_rounds[@]}")
      plain[$size]=$(median "${rounds_ours[@]}")
    fi
  done
done
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$server_pid/status")
hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$server_pid/status")
echo "picserver memory: resident $((rss / 1024)) MiB, peak $((hwm / 1024)) MiB"

printf '%s\n' "${figures[@]}"
# The cost of the request counts: the same service with metrics on against it with them
# off, medians of the rounds.
for size in "${!counted[@]}"; do
  ratio=$(awk -v a="${counted[$size]}" -v b="${plain[$size]}" 'BEGIN {printf "%.3f", a / b}')
  echo "http-metrics-$(label "$size"): ours ${counted[$size]} req/s, reference ${plain[$size]} req/s, ratio $ratio"
done

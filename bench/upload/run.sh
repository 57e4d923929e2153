#!/usr/bin/env bash
# Upload service against raw loopback peers on the same disk; see upload_bench.cpp.
# Then our server against nginx's WebDAV PUT of the same pictures (200 KB and 2 MB, 16
# connections), nginx with each worker count of UPLOAD_BENCH_NGINX_WORKERS (default "1 6":
# its own default and a configuration that can use the machine's cores), rounds
# alternating (UPLOAD_BENCH_NGINX_ROUNDS, default 7). Then the TLS port against the plain
# one. UPLOAD_BENCH_TLS_ONLY=1 runs that part alone (figure upload_store_tls).
set -euo pipefail
: "${BENCH_BIN:?run through bench/run}"
PICSERVER_ROOT=${PICSERVER_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
. "$PICSERVER_ROOT/scripts/lib.sh"
ensure_packages nginx-light
ulimit -n 8192 2>/dev/null || true
work=$(mktemp -d "${TMPDIR:-/tmp}/picserver-upload-bench.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# start_server MODE VAR: starts a server in the background; VAR gets its port.
start_server() {
  local mode=$1 out=$work/$1.port
  "$BENCH_BIN/upload_bench" "$mode" "$work/$mode" >"$out" &
  pids+=($!)
  for _ in $(seq 200); do
    if grep -q '^port ' "$out" 2>/dev/null; then break; fi
    sleep 0.05
  done
  printf -v "$2" '%s' "$(awk '/^port /{print $2}' "$out")"
}
# The stores of both sides lie on the same disk, beside each other. Once with Sync off
# (the figures as before), then with both sides flushing each picture before its
# acknowledgement (the "_sync" figures: uploads and downloads).
run_pair() {
  pids=()
  start_server serve-ours ours_port
  ours_pid=${pids[0]}
  start_server serve-raw raw_port
  raw_pid=${pids[1]}
  "$BENCH_BIN/upload_bench" drive "$ours_port" "$ours_pid" "$raw_port" "$raw_pid" "$work/serve-ours" "$work/serve-raw"
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work/serve-ours" "$work/serve-raw"
}
export UPLOAD_BENCH_SYNC=0
tls_only=${UPLOAD_BENCH_TLS_ONLY:-0}
if [ "${UPLOAD_BENCH_NGINX_ONLY:-0}" != 1 ] && [ "$tls_only" != 1 ]; then run_pair; fi

# start_nginx WORKERS: nginx putting what it is sent below $work/serve-nginx (a part in
# its body directory on the same disk, renamed into place), written in the same 64 KiB
# pieces as ours writes; no access log (ours writes its log lines).
start_nginx() {
  local conf=$work/nginx/nginx.conf user_line= temp_paths= kind directive
  mkdir -p "$work/nginx/logs" "$work/serve-nginx"
  for kind in client-body proxy fastcgi scgi uwsgi; do
    if nginx -V 2>&1 | grep -q -- "--http-$kind-temp-path"; then
      directive=${kind//-/_}_temp_path
      mkdir -p "$work/nginx/$kind"
      temp_paths+="  $directive $work/nginx/$kind;"$'\n'
    fi
  done
  [ "$(id -u)" -eq 0 ] && user_line="user root;"
  nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat > "$conf" <<CONF
$user_line
worker_processes $1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
http {
$temp_paths
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 65;
  client_max_body_size 0;
  client_body_buffer_size 64k;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/serve-nginx;
    location / {
      dav_methods PUT;
      create_full_put_path on;
      dav_access user:rw group:r all:r;
    }
  }
}
CONF
  nginx -p "$work/nginx" -c "$conf" -e "$work/nginx/logs/error.log" &
  nginx_pid=$!
  pids+=("$nginx_pid")
  for _ in $(seq 100); do
    [ -n "$(cat "/proc/$nginx_pid/task/$nginx_pid/children" 2>/dev/null)" ] && break
    sleep 0.05
  done
  kill -0 "$nginx_pid" 2>/dev/null || { echo "nginx failed:"; cat "$work/nginx/logs/error.log"; exit 1; }
  sleep 0.2
}
pids=()
start_server serve-ours ours_port
ours_pid=${pids[0]}
nginx_workers=${UPLOAD_BENCH_NGINX_WORKERS:-1 6}
[ "$tls_only" = 1 ] && nginx_workers=
for workers in $nginx_workers; do
  start_nginx "$workers"
  "$BENCH_BIN/upload_bench" drive-nginx "$ours_port" "$ours_pid" "$nginx_port" "$nginx_pid" "$work/serve-ours" \
    "$work/serve-nginx" "$workers"
  kill "$nginx_pid"
  wait "$nginx_pid" 2>/dev/null || true
  pids=("$ours_pid")
done
kill "$ours_pid" 2>/dev/null || true
wait 2>/dev/null || true
rm -rf "$work/serve-ours" "$work/serve-nginx"
[ "${UPLOAD_BENCH_NGINX_ONLY:-0}" = 1 ] && exit 0
# The TLS port against the plain port of one server, the client library on both sides,
# with a P-256 certificate made here (TLS 1.3, AES-128-GCM on a machine with AES-NI).
mkdir -p "$work/tls"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/tls/server.key" \
  -out "$work/tls/server.pem" -days 2 -subj /CN=localhost -addext "subjectAltName=IP:127.0.0.1" 2>/dev/null
chmod 600 "$work/tls/server.key"
"$BENCH_BIN/upload_bench" write-tree "$work/tree"
pids=()
UPLOAD_BENCH_TLS=$work/tls start_server serve-ours ours_port
tls_port=$(awk '/^tlsport /{print $2}' "$work/serve-ours.port")
"$BENCH_BIN/upload_bench" drive-tls "$ours_port" "$tls_port" "$work/tls/server.pem" "$work/tree" "${pids[0]}"
for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
wait 2>/dev/null || true
rm -rf "$work/serve-ours" "$work/tree"
[ "$tls_only" = 1 ] && exit 0
export UPLOAD_BENCH_SYNC=1 UPLOAD_BENCH_PHASES=${UPLOAD_BENCH_PHASES:-upload,download}
run_pair

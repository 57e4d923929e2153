#!/usr/bin/env bash
# Upload service against raw loopback peers on the same disk; see upload_bench.cpp.
set -euo pipefail
: "${BENCH_BIN:?run through bench/run}"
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
run_pair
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
"$BENCH_BIN/upload_bench" drive-tls "$ours_port" "$tls_port" "$work/tls/server.pem" "$work/tree"
for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
wait 2>/dev/null || true
rm -rf "$work/serve-ours" "$work/tree"
export UPLOAD_BENCH_SYNC=1 UPLOAD_BENCH_PHASES=${UPLOAD_BENCH_PHASES:-upload,download}
run_pair

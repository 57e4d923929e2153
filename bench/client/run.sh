#!/usr/bin/env bash
# picctl upload-tree of 2000 pictures of 200 KB with -j 16 against the upload benchmark's
# own driver (16 connections, 64 KiB blocks, one block in flight each) on the same server,
# rounds alternating, medians; fresh store before every run. picctl is timed as a whole
# process (start, reading the files, the skip check, the blocks); the driver's pictures
# are in memory before its clock starts.
set -euo pipefail
: "${BENCH_BIN:?run through bench/run}"
rounds=${CLIENT_BENCH_ROUNDS:-7}
pictures=2000
work=$(mktemp -d "${TMPDIR:-/tmp}/picserver-client-bench.XXXXXX")
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$BENCH_BIN/upload_bench" serve-ours "$work/store" >"$work/port" &
server_pid=$!
for _ in $(seq 200); do grep -q '^port ' "$work/port" 2>/dev/null && break; sleep 0.05; done
port=$(awk '/^port /{print $2}' "$work/port")
"$BENCH_BIN/upload_bench" write-tree "$work/tree"

empty_store() { find "$work/store" -mindepth 1 -maxdepth 1 ! -name log -exec rm -rf {} +; }
now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
# picctl_run ARGS...: seconds of one picctl upload-tree run into an empty store.
picctl_run() {
  empty_store
  local start end
  start=$(now)
  "$BENCH_BIN/picctl" --port "$port" upload-tree "$work/tree" -j 16 -q "$@"
  end=$(now)
  calc "$end - $start"
}
driver_run() {
  empty_store
  "$BENCH_BIN/upload_bench" drive-upload "$port"
}

off=() driver=() on=()
for ((round = 0; round < rounds; round++)); do
  if ((round % 2 == 0)); then
    driver+=("$(driver_run)"); off+=("$(picctl_run --no-verify)"); on+=("$(picctl_run)")
  else
    on+=("$(picctl_run)"); off+=("$(picctl_run --no-verify)"); driver+=("$(driver_run)")
  fi
done
# A store left from the last run must hold every picture, byte for byte: spot check.
stored=$(find "$work/store" -name '*.jpg' | wc -l)
[ "$stored" -eq "$pictures" ] || { echo "the store holds $stored pictures, $pictures expected"; exit 1; }
cmp "$work/tree/S01-U07/A-K7/40007.jpg" "$work/store/S01-U07/A-K7/40007.jpg"

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
m_off=$(median "${off[@]}") m_on=$(median "${on[@]}") m_driver=$(median "${driver[@]}")
rate() { calc "$pictures / $1"; }
r_off=$(rate "$m_off") r_on=$(rate "$m_on") r_driver=$(rate "$m_driver")
echo "rounds: $rounds; seconds per run: picctl --no-verify ${off[*]}; picctl with verify ${on[*]}; driver ${driver[*]}"
printf 'verify on costs %.1f%% of the pictures/s of verify off\n' "$(calc "(1 - $r_on / $r_off) * 100")"
printf 'client: ours %.1f pictures/s, reference %.1f pictures/s, ratio %.3f\n' "$r_off" "$r_driver" "$(calc "$r_off / $r_driver")"
printf 'client-verify: ours %.1f pictures/s, reference %.1f pictures/s, ratio %.3f\n' "$r_on" "$r_driver" "$(calc "$r_on / $r_driver")"

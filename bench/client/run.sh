#!/usr/bin/env bash
# picctl upload-tree of 2000 pictures of 200 KB with -j 16 against the upload benchmark's
# own driver (16 connections, 64 KiB blocks, one block in flight each) on the same server,
# rounds alternating, medians, the spread of single rounds and the CPU each side spends
# per picture (its own and the server's); fresh store before every run. picctl is timed as a whole
# process (start, reading the files from the page cache, the skip check, the blocks); the
# driver's pictures are in memory before its clock starts.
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
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
# The server's CPU seconds so far (user + system, all its threads).
server_cpu() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.6f", ($14 + $15) / hz }' "/proc/$server_pid/stat"; }
# picctl_run ARGS...: "seconds client-cpu server-cpu" of one picctl upload-tree run into
# an empty store; bash's time gives the whole process, its start and its walk included.
picctl_run() {
  empty_store
  # The files into the page cache, as the driver's pictures are in memory: the store's
  # writes of the runs before may have pushed them out on a machine short of memory, and
  # the run would time the disk rather than picctl.
  find "$work/tree" -type f -exec cat {} + >/dev/null
  local before times
  before=$(server_cpu)
  times=$({ TIMEFORMAT='%R %U %S'; time "$BENCH_BIN/picctl" --port "$port" upload-tree "$work/tree" -j 16 -q "$@" 2>"$work/picctl.err"; } 2>&1) ||
    { cat "$work/picctl.err"; exit 1; }
  read -r real user sys <<<"$times"
  echo "$real $(calc "$user + $sys") $(calc "$(server_cpu) - $before")"
}
# "seconds client-cpu server-cpu" of the driver's timed part.
driver_run() {
  empty_store
  local before out
  before=$(server_cpu)
  out=$("$BENCH_BIN/upload_bench" drive-upload "$port")
  echo "$out $(calc "$(server_cpu) - $before")"
}

# Each round runs the driver between the two picctl runs, the order turned every round, so
# that each picctl run has a driver run beside it: the ratio of a round compares runs a
# fraction of a second apart, and a machine whose load changes during the run moves both.
off=() driver=() on=() pair_off=() pair_on=()
for ((round = 0; round < rounds; round++)); do
  if ((round % 2 == 0)); then
    o=$(picctl_run --no-verify); d=$(driver_run); v=$(picctl_run)
  else
    v=$(picctl_run); d=$(driver_run); o=$(picctl_run --no-verify)
  fi
  off+=("$o") driver+=("$d") on+=("$v")
  pair_off+=("$(calc "${d%% *} / ${o%% *}")") pair_on+=("$(calc "${d%% *} / ${v%% *}")")
done
# A store left from the last run must hold every picture, byte for byte: spot check.
stored=$(find "$work/store" -name '*.jpg' | wc -l)
[ "$stored" -eq "$pictures" ] || { echo "the store holds $stored pictures, $pictures expected"; exit 1; }
cmp "$work/tree/S01-U07/A-K7/40007.jpg" "$work/store/S01-U07/A-K7/40007.jpg"

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
lowest() { printf '%s\n' "$@" | sort -g | head -1; }
highest() { printf '%s\n' "$@" | sort -g | tail -1; }
# column N of each "seconds client-cpu server-cpu" entry
column() { local n=$1; shift; for e in "$@"; do echo "$e" | awk -v n="$n" '{print $n}'; done; }
m_off=$(median $(column 1 "${off[@]}")) m_on=$(median $(column 1 "${on[@]}")) m_driver=$(median $(column 1 "${driver[@]}"))
rate() { calc "$pictures / $1"; }
per_picture() { calc "$(median $(column "$1" "${@:2}")) / $pictures * 1000000"; }
r_off=$(rate "$m_off") r_on=$(rate "$m_on") r_driver=$(rate "$m_driver")
echo "rounds: $rounds; seconds per run: picctl --no-verify $(column 1 "${off[@]}" | xargs); picctl with verify $(column 1 "${on[@]}" | xargs); driver $(column 1 "${driver[@]}" | xargs)"
printf 'CPU per picture (medians): picctl --no-verify %.0f us, the driver %.0f us; the server %.0f us for picctl, %.0f us for the driver\n' \
  "$(per_picture 2 "${off[@]}")" "$(per_picture 2 "${driver[@]}")" "$(per_picture 3 "${off[@]}")" "$(per_picture 3 "${driver[@]}")"
printf 'verify on costs %.1f%% of the pictures/s of verify off\n' "$(calc "(1 - $r_on / $r_off) * 100")"
printf 'ratio of single rounds (picctl beside the driver run of its round): client %.3f .. %.3f (median %.3f), client-verify %.3f .. %.3f (median %.3f)\n' \
  "$(lowest "${pair_off[@]}")" "$(highest "${pair_off[@]}")" "$(median "${pair_off[@]}")" \
  "$(lowest "${pair_on[@]}")" "$(highest "${pair_on[@]}")" "$(median "${pair_on[@]}")"
printf 'client: ours %.1f pictures/s, reference %.1f pictures/s, ratio %.3f\n' "$r_off" "$r_driver" "$(calc "$r_off / $r_driver")"
printf 'client-verify: ours %.1f pictures/s, reference %.1f pictures/s, ratio %.3f\n' "$r_on" "$r_driver" "$(calc "$r_on / $r_driver")"

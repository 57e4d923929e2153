#!/usr/bin/env bash
# Reassembly of a 1 MiB frame arriving in 4 KiB pieces against the same frame arriving
# whole, as throughput; medians of 9 repetitions in random interleaving, so load on
# the machine falls on both sides alike.
set -euo pipefail
: "${BENCH_BIN:?run through bench/run}"
out=$(mktemp /tmp/picserver-frames-bench.XXXXXX.json)
trap 'rm -f "$out"' EXIT
"$BENCH_BIN/frames_bench" --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_out="$out" --benchmark_out_format=json
python3 - "$out" <<'PY'
import json, sys
rows = {b["run_name"].split("/min_time")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
pieces = rows["Reassemble/4096"]["bytes_per_second"] / 2**20
whole = rows["Reassemble/0"]["bytes_per_second"] / 2**20
print()
print(f"frames 1MiB in 4KiB pieces: ours {pieces:.0f} MiB/s, reference {whole:.0f} MiB/s, ratio {pieces / whole:.2f}")
PY

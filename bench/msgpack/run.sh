#!/usr/bin/env bash
# Decode + re-encode of an upload-block request (64 KiB and 1 MiB data), of a
# six-field reply and of a file-info request: ours against msgpack-cxx, in one binary;
# medians of 9 repetitions in random interleaving, so load on the machine falls on both
# sides alike.
# The figure lines compare with msgpack-cxx's default (copying) unpack; its zero-copy
# mode is printed for information.
set -euo pipefail
: "${BENCH_BIN:?run through bench/run}"
out=$(mktemp /tmp/picserver-msgpack-bench.XXXXXX.json)
trap 'rm -f "$out"' EXIT
"$BENCH_BIN/msgpack_bench" --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_out="$out" --benchmark_out_format=json
python3 - "$out" <<'PY'
import json, sys
rows = {b["run_name"].split("/min_time")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
def get(side, arg, key):
    return rows[f"{side}/{arg}"][key]
cases = [("msgpack request 64KiB", 65536, "bytes_per_second", 2**20, "MiB/s"),
         ("msgpack request 1MiB", 1048576, "bytes_per_second", 2**20, "MiB/s"),
         ("msgpack reply", 0, "items_per_second", 1000, "kdoc/s"),
         ("msgpack file-info request", 1, "items_per_second", 1000, "kdoc/s")]
print()
for name, arg, key, scale, unit in cases:
    zero = get("MsgpackCxx<true>", arg, key) / scale
    print(f"(information) {name}: msgpack-cxx zero-copy {zero:.1f} {unit}, ours/zero-copy "
          f"{get('Ours', arg, key) / get('MsgpackCxx<true>', arg, key):.2f}")
for name, arg, key, scale, unit in cases:
    ours = get("Ours", arg, key) / scale
    ref = get("MsgpackCxx<false>", arg, key) / scale
    print(f"{name}: ours {ours:.1f} {unit}, reference {ref:.1f} {unit}, ratio {ours / ref:.2f}")
PY

#!/usr/bin/env bash
# Filing throughput of the scanner against raw SHA-1 and renames; see filing_bench.cpp.
set -euo pipefail
: "${BENCH_BIN:?run through bench/run}"
work=$(mktemp -d "${PICSERVER_ROOT:-/tmp}/build-bench/filing-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$BENCH_BIN/filing_bench" "$work" "${PICSERVER_ROOT:?}/resources"

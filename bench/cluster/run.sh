#!/usr/bin/env bash
# Three picserverd nodes against one on the same PostgreSQL catalogue and storage tree:
# filing throughput, and upload MB/s through HAProxy against one node directly; see
# cluster_bench.py. Starts a throw-away PostgreSQL unless PICSERVER_TEST_PG_* name one.
set -euo pipefail
: "${BENCH_BIN:?run through bench/run}"
root=${PICSERVER_ROOT:?}
if [ -z "${PICSERVER_TEST_PG_HOST:-}" ]; then
  . "$root/scripts/pg-cluster.sh"
  trap pg_cluster_stop EXIT
  pg_cluster_start
  [ -n "${PICSERVER_TEST_PG_HOST:-}" ] || { echo "cluster benchmark: no PostgreSQL server could be started"; exit 1; }
fi
/usr/bin/python3 "$root/bench/cluster/cluster_bench.py" "$BENCH_BIN"

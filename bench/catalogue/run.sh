#!/usr/bin/env bash
# Catalogue lookups (8 threads, 100,000 rows) and 10-row saves, through TQueryHelp and
# through raw prepared SOCI statements, on SQLite and on PostgreSQL. Starts its own
# throw-away PostgreSQL cluster unless PICSERVER_TEST_PG_* name one.
# Environment: BENCH_BIN (from bench/run), CATALOGUE_BENCH_ROWS (default 100000),
# CATALOGUE_BENCH_SECONDS (per side, default 6), CATALOGUE_BENCH_THREADS (default 8),
# CATALOGUE_BENCH_ROUNDS (short rounds per side, which side goes first alternating; default 8).
set -euo pipefail
PICSERVER_ROOT=${PICSERVER_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
BIN=${BENCH_BIN:-$PICSERVER_ROOT/build-bench/bin}
ROWS=${CATALOGUE_BENCH_ROWS:-100000}
SECONDS_EACH=${CATALOGUE_BENCH_SECONDS:-6}
ROUNDS=${CATALOGUE_BENCH_ROUNDS:-8}
THREADS=${CATALOGUE_BENCH_THREADS:-8}
export PICSERVER_RESOURCES=${PICSERVER_RESOURCES:-$PICSERVER_ROOT/resources}

work=$(mktemp -d /tmp/picserver-catalogue-bench.XXXXXX)
cleanup() {
  [ -n "${PG_TEST_DIR:-}" ] && pg_cluster_stop
  rm -rf "$work"
}
trap cleanup EXIT

"$BIN/catalogue_bench" sqlite "$ROWS" "$SECONDS_EACH" "$THREADS" "$ROUNDS" | tee "$work/sqlite"
if [ -z "${PICSERVER_TEST_PG_HOST:-}" ]; then
  . "$PICSERVER_ROOT/scripts/pg-cluster.sh"
  pg_cluster_start
fi
if [ -n "${PICSERVER_TEST_PG_HOST:-}" ]; then
  "$BIN/catalogue_bench" postgresql "$ROWS" "$SECONDS_EACH" "$THREADS" "$ROUNDS" | tee "$work/postgresql"
else
  echo "PostgreSQL is not available: its figures are missing"
fi
# The figure lines last, together.
grep -h '^catalogue-' "$work"/* || true

#!/usr/bin/env bash
# The memory of streamed catalogue listings: picserverd (the benchmark tree's, or
# LISTING_BENCH_SERVER) on a SQLite catalogue of 10^5 and 10^6 rows made by one bulk
# insert; GET /GetImage/all once and eight times at once, the server's resident memory
# sampled every 20 ms (peak above its rest) and taken again once the burst is over;
# a digest lookup's time meanwhile. Reference: the listing's body size, what a reply
# made whole in memory holds at the least.
# LISTING_BENCH_ROWS="100000 1000000", LISTING_BENCH_CLIENTS="1 8", LISTING_BENCH_SCANS
# (AllScans, default 8, so that all eight stream; the default of 2 answers the rest 503).
# An earlier server that makes the body whole takes gigabytes per request at 10^6 rows:
# give it fewer clients there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
server=${LISTING_BENCH_SERVER:-$BENCH_BIN/picserverd}
exec python3 "$here/listing_bench.py" --server "$server" --rows ${LISTING_BENCH_ROWS:-100000 1000000} \
  --scans "${LISTING_BENCH_SCANS:-8}" --clients ${LISTING_BENCH_CLIENTS:-1 8}

#!/usr/bin/env bash
# The browsing service's HTTPS port against nginx over TLS: the http benchmark in its
# HTTPS mode (bench/http/run.sh, HTTP_BENCH_SCHEME).
HTTP_BENCH_SCHEME=https exec "$(dirname "$0")/../http/run.sh" "$@"

#!/usr/bin/env bash
# Installs what is missing, builds the test tree (with AddressSanitizer and
# UndefinedBehaviorSanitizer), starts a throw-away PostgreSQL, runs every test.
set -euo pipefail
PICSERVER_ROOT=$(cd "$(dirname "$0")" && pwd)
cd "$PICSERVER_ROOT"
. scripts/lib.sh
. scripts/pg-cluster.sh

ensure_packages "${PICSERVER_PACKAGES[@]}"
build_tree build-test Debug -DPICSERVER_SANITIZE=ON -DPICSERVER_BENCH=OFF

trap 'pg_cluster_stop' EXIT
pg_cluster_start
odbc_setup

export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d /tmp/picserver-xdg.XXXXXX)}
chmod 700 "$XDG_RUNTIME_DIR"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PICSERVER_ROOT/scripts/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

ctest --test-dir build-test -j "$(nproc)" --output-on-failure --timeout 600 "$@"

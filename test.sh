#!/usr/bin/env bash
# Installs what is missing, builds the test tree (with AddressSanitizer and
# UndefinedBehaviorSanitizer) and a Release tree, starts a throw-away PostgreSQL, runs
# every test in the first and the unit tests in the second, then the threaded services'
# tests under ThreadSanitizer (build-tsan); between them the cluster and package tests.
set -euo pipefail
PICSERVER_ROOT=$(cd "$(dirname "$0")" && pwd)
cd "$PICSERVER_ROOT"
. scripts/lib.sh
. scripts/pg-cluster.sh

ensure_packages "${PICSERVER_PACKAGES[@]}"
# Unformatted code fails the run before anything is built.
scripts/format-check.sh
build_tree build-test Debug -DPICSERVER_SANITIZE=ON -DPICSERVER_BENCH=OFF
# Some faults show only when optimised: the unit tests run once more in a Release tree.
build_tree build-release Release -DPICSERVER_TESTS=ON -DPICSERVER_BENCH=OFF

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
# Three nodes on one catalogue and one storage tree behind HAProxy; it says why when it
# cannot run here. Not with a selection of tests.
if [ $# -eq 0 ]; then tests/cluster/run build-test; else echo "cluster test: skipped: tests were selected"; fi
# The unit tests (the gtest binaries beside the code, defined under src/) in Release.
for dir in build-release/src/*/; do
  [ -f "$dir/CTestTestfile.cmake" ] || continue
  ctest --test-dir "$dir" -j "$(nproc)" --output-on-failure --timeout 600 --no-tests=ignore "$@"
done

# The Windows build (MinGW-w64; its libraries once from Debian's source packages) and its
# unit tests under Wine. PICSERVER_WINDOWS=0 leaves it out.
if [ "${PICSERVER_WINDOWS:-1}" != 0 ]; then
  scripts/windows-build.sh
  scripts/windows-test.sh
fi

# The Debian package: built, installed, run and removed (skips itself without root or dpkg).
scripts/package-test.sh
# ThreadSanitizer over the services whose threads share connections, pools and queues
# (PICSERVER_TSAN=0 leaves it out). Two cases are left to the other trees, being timed
# for an uninstrumented build: the ten-mebibyte frame (its document is read byte by byte,
# slower than its reply time allows) and the slow HTTP reader against a 2 s send timeout.
# This tree is compiled by Clang, whose thread-safety analysis (-Wthread-safety -Werror)
# checks the lock rules written in the code (src/common/thread_annotations.h) as it builds.
if [ "${PICSERVER_TSAN:-1}" != 0 ]; then
  build_tree build-tsan Debug -DCMAKE_CXX_COMPILER=clang++-14 -DPICSERVER_SANITIZE=thread -DPICSERVER_GUI=OFF \
    -DPICSERVER_BENCH=OFF
  TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=0:second_deadlock_stack=1:suppressions=$PICSERVER_ROOT/scripts/tsan.supp} \
    ctest --test-dir build-tsan -j "$(nproc)" --output-on-failure --timeout 600 \
    -L '^(lock_rules|net_test|upload_test|upload_tls_test|browse_test|maintenance_test|shell_test)$' \
    -E '^(UploadServerTest\.BadFlagAndOversizedLengthClose|Paths/BrowseSendPaths\.AReaderThatTakesNothingIsClosedAfterTheWriteTimeout/.*)$'
fi

#!/usr/bin/env bash
# Runs the Windows unit tests of BUILD_DIR (default build-windows, made by
# scripts/windows-build.sh) under Wine, in a throw-away Wine prefix, one binary at a
# time as a whole (each start of Wine costs a second or two), leaving out the cases
# tests/windows/known-differences.txt names; then the end-to-end run
# (tests/windows/end_to_end.sh) against the Linux programs of LINUX_BUILD (default
# build-release), picserverd.exe as a service of Wine's Service Control Manager
# (tests/windows/service.sh) and the installer run silently (tests/windows/installer.sh).
# Prints one line per binary; exits 1 when one fails.
#   scripts/windows-test.sh [BUILD_DIR [LINUX_BUILD]]
set -euo pipefail
PICSERVER_ROOT=${PICSERVER_ROOT:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$PICSERVER_ROOT"
BUILD=${1:-build-windows}
LINUX_BUILD=${2:-build-release}
case $BUILD in /*) ;; *) BUILD=$PICSERVER_ROOT/$BUILD ;; esac
KNOWN=$PICSERVER_ROOT/tests/windows/known-differences.txt
BINARIES=(${PICSERVER_WINDOWS_TESTS:-common_test message_test client_test platform_test catalogue_test upload_test
  upload_tls_test maintenance_test browse_test shell_test})
WINE=/usr/lib/wine/wine64
[ -x "$WINE" ] || WINE=$(command -v wine64 || command -v wine)

export WINEPREFIX
WINEPREFIX=$(mktemp -d /tmp/picserver-wine.XXXXXX)
# No Mono, no Gecko, no desktop: the tests are console programs.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=" DISPLAY=
export PICSERVER_RESOURCES="Z:$PICSERVER_ROOT/resources"
cleanup() {
  WINEPREFIX=$WINEPREFIX /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

known_cases() {  # the left-out cases of binary $1, as a gtest negative filter
  local cases
  cases=$(sed -n "s/^$1 \([^ #]*\).*/\1/p" "$KNOWN" | paste -sd: -)
  [ -n "$cases" ] && echo "-$cases" || echo "*"
}

failed=0
start=$SECONDS
for binary in "${BINARIES[@]}"; do
  exe=$BUILD/bin/$binary.exe
  if [ ! -f "$exe" ]; then
    echo "windows test: $binary: not built"
    failed=1
    continue
  fi
  log=$BUILD/$binary.wine.log
  t=$SECONDS
  # A binary that hangs (none should take a tenth of this) fails the run instead of
  # holding it, naming the case it hung in.
  if (cd "$BUILD/bin" && timeout 900 "$WINE" "$binary.exe" --gtest_filter="$(known_cases "$binary")" >"$log" 2>&1); then
    echo "windows test: $binary: $(grep -E '^\[  PASSED  \]' "$log" | head -1 | sed 's/\[  PASSED  \] //') ($((SECONDS - t)) s)"
  else
    status=$?
    if [ "$status" = 124 ]; then
      echo "windows test: $binary HUNG, ended after $((SECONDS - t)) s in: $(grep -E '^\[ RUN' "$log" | tail -1)"
    else
      echo "windows test: $binary FAILED ($((SECONDS - t)) s):"
    fi
    grep -E '^\[  FAILED  \]|Failure' "$log" | head -20
    failed=1
  fi
done
# The zip holds the programs, the files of a new home and the docs; its picserverd runs.
zip=$(ls "$BUILD"/picserver-*-windows-x64.zip 2>/dev/null | head -1)
if [ -n "$zip" ]; then
  unpacked=$(mktemp -d /tmp/picserver-zip.XXXXXX)
  unzip -q "$zip" -d "$unpacked"
  top=$(ls -d "$unpacked"/picserver-*)
  for f in picserverd.exe picctl.exe picsql.txt unDataBase.Connection docs/windows.md docs/README.md; do
    [ -f "$top/$f" ] || { echo "windows zip: $f is missing"; failed=1; }
  done
  if (cd "$top" && "$WINE" picserverd.exe --version) | grep -q '^picserverd '; then
    echo "windows zip: $(basename "$zip") holds the programs, resources and docs; its picserverd.exe runs"
  else
    echo "windows zip: picserverd.exe from $(basename "$zip") does not run"
    failed=1
  fi
  rm -rf "$unpacked"
else
  echo "windows zip: not built"
  failed=1
fi

if [ -x "$LINUX_BUILD/bin/picctl" ] && [ -x "$LINUX_BUILD/bin/picserverd" ]; then
  t=$SECONDS
  WINE=$WINE tests/windows/end_to_end.sh "$BUILD" "$LINUX_BUILD" || failed=1
  echo "windows end-to-end: $((SECONDS - t)) s"
else
  echo "windows end-to-end: skipped: no Linux picctl and picserverd in $LINUX_BUILD"
fi
t=$SECONDS
WINE=$WINE tests/windows/service.sh "$BUILD" || failed=1
echo "windows service: $((SECONDS - t)) s"
t=$SECONDS
WINE=$WINE tests/windows/installer.sh "$BUILD" || failed=1
echo "windows installer: $((SECONDS - t)) s"
echo "windows tests: $((SECONDS - start)) s under Wine"
exit $failed

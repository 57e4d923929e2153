#!/usr/bin/env bash
# The Debian package, for real: builds it from the Release tree (the one test.sh uses),
# checks the unit file with systemd-analyze, installs the package with dpkg, runs its
# picserverd as the service would (account, home, --check, /healthz) and removes it.
# Needs root, dpkg and systemd-analyze; skips with a line saying why when one is missing.
# Run by test.sh; PICSERVER_SKIP_PACKAGE_TEST=1 skips it.
set -euo pipefail
PICSERVER_ROOT=${PICSERVER_ROOT:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$PICSERVER_ROOT"
. scripts/lib.sh
. scripts/pg-cluster.sh  # free_port

skip() { echo "package test SKIPPED: $*"; exit 0; }
[ "${PICSERVER_SKIP_PACKAGE_TEST:-0}" = 1 ] && skip "PICSERVER_SKIP_PACKAGE_TEST=1"
[ "$(id -u)" -eq 0 ] || skip "dpkg -i needs root"
for tool in dpkg dpkg-deb dpkg-shlibdeps systemd-analyze cpack curl; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is missing"
done
# dpkg is one per machine: worktrees that test at once take turns.
exec 9>/tmp/picserver-package-test.lock
flock 9
if [ "$(dpkg-query -W -f='${Status}' picserver 2>/dev/null || true)" = "install ok installed" ]; then
  skip "a picserver package is installed on this machine already; it is left alone"
fi

# The Release tree test.sh builds for its Release tests (the install rules take only the
# programs, resources, unit and docs from it).
build_tree build-release Release -DPICSERVER_TESTS=ON -DPICSERVER_BENCH=OFF
rm -f build-release/picserver_*_amd64.deb
(cd build-release && cpack -G DEB >cpack.log 2>&1) || { cat build-release/cpack.log; exit 1; }
deb=$(ls build-release/picserver_*_amd64.deb)
echo "built $deb"

fail() { echo "package test FAILED: $*"; exit 1; }
cleanup() {
  if [ -n "${server_pid:-}" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  dpkg -P picserver >/dev/null 2>&1 || true
  # The package keeps the account and the home by design; the test leaves no trace.
  if [ "${made_account:-0}" = 1 ]; then
    userdel picserver >/dev/null 2>&1 || true
    groupdel picserver >/dev/null 2>&1 || true
    rm -rf /var/lib/picserver
  fi
}
trap cleanup EXIT
getent passwd picserver >/dev/null || made_account=1

dpkg -i "$deb" >build-release/dpkg-install.log 2>&1 || { cat build-release/dpkg-install.log; fail "dpkg -i"; }
getent passwd picserver >/dev/null || fail "no picserver account"
[ "$(stat -c %U:%a /var/lib/picserver)" = "picserver:750" ] || fail "home $(stat -c %U:%a /var/lib/picserver)"
for f in /usr/bin/picserverd /usr/share/picserver/unDataBase.Connection /usr/share/picserver/picsql.sqlite.txt \
    /usr/lib/systemd/system/picserverd.service /usr/share/doc/picserver/README.md; do
  [ -e "$f" ] || fail "$f not installed"
done

# verify needs the installed program and account the unit names.
systemd-analyze verify /usr/lib/systemd/system/picserverd.service >build-release/unit-verify.log 2>&1 ||
  { cat build-release/unit-verify.log; fail "systemd-analyze verify"; }
if grep -q picserverd.service build-release/unit-verify.log; then cat build-release/unit-verify.log; fail "unit warnings"; fi

version=$(/usr/bin/picserverd --version) || fail "--version"
[[ $version == "picserverd "* ]] || fail "--version said $version"
upload=$(free_port)
browse=$(free_port)
# setpriv execs in place, so $! is the server and SIGTERM reaches it directly.
setpriv --reuid=picserver --regid=picserver --init-groups /usr/bin/picserverd --home /var/lib/picserver --upload-port "$upload" \
  --browse-port "$browse" >build-release/package-server.log 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$browse/healthz" >/dev/null 2>&1 && break
  sleep 0.1
done
health=$(curl -sf "http://127.0.0.1:$browse/healthz") || { cat build-release/package-server.log; fail "/healthz"; }
[[ $health == *'"status":"ok"'* ]] || fail "/healthz said $health"
check=$(runuser -u picserver -- /usr/bin/picserverd --check --home /var/lib/picserver) || fail "--check: $check"
[[ $check == *"catalogue: ok"* ]] || fail "--check said $check"
kill "$server_pid"
wait "$server_pid" || fail "picserverd exited $?"
server_pid=
[ -f /var/lib/picserver/RADEVEZEVOLocal.db ] || fail "no catalogue file in the home"

dpkg -r picserver >build-release/dpkg-remove.log 2>&1 || { cat build-release/dpkg-remove.log; fail "dpkg -r"; }
for f in /usr/bin/picserverd /usr/lib/systemd/system/picserverd.service /usr/share/picserver; do
  [ ! -e "$f" ] || fail "$f left after dpkg -r"
done
[ -d /var/lib/picserver ] || fail "dpkg -r removed the home with the pictures"
echo "package test passed: $(basename "$deb") built, installed, answered, removed"

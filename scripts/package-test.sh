#!/usr/bin/env bash
# The Debian packages, for real: builds them from the Release tree (the one test.sh uses),
# checks that the server's needs no Qt and the desktop's holds the Qt program, checks the
# unit file with systemd-analyze, installs the server package with dpkg (its scripts say
# what they did and, without systemd, how to start the server), runs its picserverd as
# the service would (account, home, --check that changes nothing and knows the account's
# rights, a start refused on a storage it cannot write, /healthz) and removes them.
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
for package in picserver picserver-desktop; do
  if [ "$(dpkg-query -W -f='${Status}' $package 2>/dev/null || true)" = "install ok installed" ]; then
    skip "a $package package is installed on this machine already; it is left alone"
  fi
done

# The Release tree test.sh builds for its Release tests (the install rules take only the
# programs, resources, unit and docs from it).
build_tree build-release Release -DPICSERVER_TESTS=ON -DPICSERVER_BENCH=OFF
rm -f build-release/picserver_*_amd64.deb build-release/picserver-desktop_*_amd64.deb
(cd build-release && cpack -G DEB >cpack.log 2>&1) || { cat build-release/cpack.log; exit 1; }
deb=$(ls build-release/picserver_*_amd64.deb)
desktop=$(ls build-release/picserver-desktop_*_amd64.deb)
echo "built $deb $desktop"

fail() { echo "package test FAILED: $*"; exit 1; }
# The headless server needs no Qt; the desktop program is the other package's.
depends=$(dpkg-deb -f "$deb" Depends)
if [[ ${depends,,} == *qt* ]]; then fail "the server package depends on Qt: $depends"; fi
dpkg-deb -c "$deb" | grep -q ' ./usr/bin/picserver$' && fail "the server package holds the desktop program"
dpkg-deb -c "$desktop" | grep -q ' ./usr/bin/picserver$' || fail "the desktop package lacks /usr/bin/picserver"
[[ $(dpkg-deb -f "$desktop" Depends) == *"picserver (= "* ]] || fail "the desktop package does not depend on picserver"
cleanup() {
  if [ -n "${server_pid:-}" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  dpkg -P picserver-desktop >/dev/null 2>&1 || true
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

wait_for_dpkg
dpkg -i "$deb" >build-release/dpkg-install.log 2>&1 || { cat build-release/dpkg-install.log; fail "dpkg -i"; }
getent passwd picserver >/dev/null || fail "no picserver account"
# The scripts say what they did, and where systemd does not run, how to start the server.
installed=$(cat build-release/dpkg-install.log)
if [ -d /run/systemd/system ]; then
  [[ $installed == *"picserverd is enabled and started"* || $installed == *"did not start"* ]] ||
    { echo "$installed"; fail "dpkg -i said nothing of the service"; }
else
  [[ $installed == *"systemd is not running on this machine, so the service was not started"* &&
     $installed == *"runuser -u picserver -- /usr/bin/picserverd --home /var/lib/picserver &"* ]] ||
    { echo "$installed"; fail "dpkg -i did not say how to start the server without systemd"; }
fi
[ "$(stat -c %U:%a /var/lib/picserver)" = "picserver:750" ] || fail "home $(stat -c %U:%a /var/lib/picserver)"
for f in /usr/bin/picserverd /usr/share/picserver/unDataBase.Connection /usr/share/picserver/picsql.sqlite.txt \
    /usr/lib/systemd/system/picserverd.service /usr/share/doc/picserver/README.md; do
  [ -e "$f" ] || fail "$f not installed"
done

# verify needs the installed program and account the unit names.
systemd-analyze verify /usr/lib/systemd/system/picserverd.service >build-release/unit-verify.log 2>&1 ||
  { cat build-release/unit-verify.log; fail "systemd-analyze verify"; }
if grep -q picserverd.service build-release/unit-verify.log; then cat build-release/unit-verify.log; fail "unit warnings"; fi

# A check changes nothing: no new home, nothing in an empty one (as root, whose files the
# service account could not write).
missing=$(/usr/bin/picserverd --check --home /var/lib/picserver-missing || true)
[[ $missing == "home: FAILED (home does not exist: /var/lib/picserver-missing)" ]] || fail "--check of no home said $missing"
[ ! -e /var/lib/picserver-missing ] || fail "--check made a home"
if [ -z "$(ls -A /var/lib/picserver)" ]; then
  /usr/bin/picserverd --check --home /var/lib/picserver >build-release/check-empty.log 2>&1 && fail "--check of an empty home passed"
  [ -z "$(ls -A /var/lib/picserver)" ] || fail "--check wrote into the home: $(ls -A /var/lib/picserver)"
fi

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
# As root, the check speaks for the service account.
check=$(/usr/bin/picserverd --check --home /var/lib/picserver) || fail "--check as root: $check"
[[ $check == *"account: ok (picserver may write the home and the storage)"* ]] || fail "--check as root said $check"
kill "$server_pid"
wait "$server_pid" || fail "picserverd exited $?"
server_pid=
# A storage the account cannot write: the check fails naming it, and the start is refused.
chown root:root /var/lib/picserver/ServerPhoto
check=$(/usr/bin/picserverd --check --home /var/lib/picserver) && fail "--check passed a storage picserver cannot write"
[[ $check == *"storage: FAILED (/var/lib/picserver/ServerPhoto/: picserver cannot write it)"* ]] || fail "--check said $check"
start=$(setpriv --reuid=picserver --regid=picserver --init-groups /usr/bin/picserverd --home /var/lib/picserver \
  --upload-port "$upload" --browse-port "$browse" 2>&1) && fail "picserverd started on a storage it cannot write"
[[ $start == *"is not writable by picserver: Permission denied"* ]] || fail "the refused start said $start"
chown picserver:picserver /var/lib/picserver/ServerPhoto
[ -f /var/lib/picserver/RADEVEZEVOLocal.db ] || fail "no catalogue file in the home"

wait_for_dpkg
dpkg -i "$desktop" >build-release/dpkg-install-desktop.log 2>&1 ||
  { cat build-release/dpkg-install-desktop.log; fail "dpkg -i desktop"; }
[ -x /usr/bin/picserver ] || fail "/usr/bin/picserver not installed"
wait_for_dpkg
dpkg -r picserver-desktop >build-release/dpkg-remove.log 2>&1 || { cat build-release/dpkg-remove.log; fail "dpkg -r desktop"; }
dpkg -r picserver >>build-release/dpkg-remove.log 2>&1 || { cat build-release/dpkg-remove.log; fail "dpkg -r"; }
for f in /usr/bin/picserverd /usr/lib/systemd/system/picserverd.service /usr/share/picserver; do
  [ ! -e "$f" ] || fail "$f left after dpkg -r"
done
[ -d /var/lib/picserver ] || fail "dpkg -r removed the home with the pictures"
echo "package test passed: $(basename "$deb") and $(basename "$desktop") built, installed, answered, removed"

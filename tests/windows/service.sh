#!/usr/bin/env bash
# picserverd.exe under the Service Control Manager of Wine: --install-service, "sc start"
# (RUNNING, /healthz answers), "sc stop" (the safe stop in the home's log, exit code 0),
# a start that fails (its browsing port taken) reported to the manager with the
# service's own exit code, --uninstall-service.
#   tests/windows/service.sh WINDOWS_BUILD
# Needs a Wine prefix of its own in WINEPREFIX (scripts/windows-test.sh makes one).
set -euo pipefail
PICSERVER_ROOT=${PICSERVER_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
WIN=$1
WINE=${WINE:-/usr/lib/wine/wine64}
WINESERVER=${WINESERVER:-/usr/lib/wine/wineserver}
. "$PICSERVER_ROOT/scripts/pg-cluster.sh"  # free_port

work=$(mktemp -d /tmp/picserver-service-win.XXXXXX)
blocker=
finish() {
  [ -n "$blocker" ] && kill "$blocker" 2>/dev/null || true
  (cd "$WIN/bin" && "$WINE" picserverd.exe --uninstall-service >/dev/null 2>&1) || true
  rm -rf "$work"
}
trap finish EXIT
fail() {
  echo "windows service FAILED: $*"
  tail -20 "$work"/home/log/*.log 2>/dev/null || true
  exit 1
}
state() { "$WINE" sc query picserverd 2>/dev/null | sed -n 's/^ *STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p'; }
exit_codes() { "$WINE" sc query picserverd 2>/dev/null | sed -n 's/^ *\(WIN32_EXIT_CODE\|SERVICE_EXIT_CODE\) *: *\([0-9]*\).*/\2/p' | paste -sd' ' -; }
await_state() {  # up to 60 s
  local i
  for i in $(seq 1 300); do [ "$(state)" = "$1" ] && return 0; sleep 0.2; done
  return 1
}

# Services live as long as Wine's server: a persistent one, in place of the prefix's
# running one, with none of our output (it outlives this script until the prefix's
# owner ends it with wineserver -k).
"$WINESERVER" -k 2>/dev/null || true
"$WINESERVER" -w 2>/dev/null || true
"$WINESERVER" -p </dev/null >/dev/null 2>&1
home=$work/home
up=$(free_port)
http=$(free_port)
(cd "$WIN/bin" && "$WINE" picserverd.exe --install-service --home "Z:$home" --listen 127.0.0.1 --upload-port "$up" \
  --browse-port "$http") >"$work/install.log" 2>&1 || fail "--install-service: $(cat "$work/install.log")"
"$WINE" sc start picserverd >/dev/null 2>&1 || fail "sc start"
await_state RUNNING || fail "the service did not report RUNNING (state $(state))"
ok=
for i in $(seq 1 300); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$http/healthz" || true)" = 200 ] && ok=1 && break
  sleep 0.2
done
[ -n "$ok" ] || fail "the service's /healthz did not answer"
"$WINE" sc stop picserverd >/dev/null 2>&1 || fail "sc stop"
await_state STOPPED || fail "the service did not stop"
[ "$(exit_codes)" = "0 0" ] || fail "a stopped service reported exit codes $(exit_codes)"
grep -q '服务已停止' "$home"/log/*.log || fail "no safe stop in the home's log"

# Its browsing port taken: the start fails, and the manager hears why.
python3 -c "
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', $http)); s.listen(1); print('bound', flush=True); time.sleep(120)" >"$work/blocker.log" &
blocker=$!
for i in $(seq 1 50); do grep -q bound "$work/blocker.log" 2>/dev/null && break; sleep 0.1; done
"$WINE" sc start picserverd >/dev/null 2>&1 || true
await_state STOPPED || fail "a service that cannot listen did not stop"
[ "$(exit_codes)" = "1066 1" ] || fail "a failed start reported exit codes $(exit_codes), not 1066 (service-specific) 1"
grep -q '启动失败' "$home"/log/*.log || fail "no start failure in the home's log"
kill "$blocker"
blocker=

(cd "$WIN/bin" && "$WINE" picserverd.exe --uninstall-service) >/dev/null 2>&1 || fail "--uninstall-service"
"$WINE" sc query picserverd >/dev/null 2>&1 && fail "the service is still registered"
echo "windows service: installed, RUNNING with /healthz answering, stopped safely (exit 0), a failed start reported (1066/1), removed"

#!/usr/bin/env bash
# The NSIS installer under Wine, silently (/S) into a directory of the test's: the
# programs, the files of a new home, the docs and the uninstaller in place, its
# picserverd.exe runs, the uninstall entry in the registry; then a service installed from
# there, and the uninstaller, which removes the service and every file it installed.
#   tests/windows/installer.sh WINDOWS_BUILD
# Needs a Wine prefix of its own in WINEPREFIX (scripts/windows-test.sh makes one).
set -euo pipefail
WIN=$1
WINE=${WINE:-/usr/lib/wine/wine64}

installer=$(ls "$WIN"/picserver-*-windows-x64.exe 2>/dev/null | head -1)
[ -n "$installer" ] || { echo "windows installer FAILED: not built"; exit 1; }
work=$(mktemp -d /tmp/picserver-install-win.XXXXXX)
target=$work/picserver
finish() {
  [ -f "$target/picserverd.exe" ] && "$WINE" "$target/picserverd.exe" --uninstall-service >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap finish EXIT
fail() {
  echo "windows installer FAILED: $*"
  exit 1
}
# NSIS reads /D= unquoted and last, and $INSTDIR for the uninstaller from _?=: the
# directory's Windows path has no spaces (mktemp's has none).
windows_target="Z:${target//\//\\}"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
installed=(picserverd.exe picctl.exe picsql.txt picsql.sqlite.txt picsql.postgresql.txt unDataBase.Connection
  docs/README.md docs/windows.md Uninstall.exe)

"$WINE" "$installer" /S "/D=$windows_target" >"$work/install.log" 2>&1 || fail "the installer ended with $?"
for f in "${installed[@]}"; do [ -f "$target/$f" ] || fail "$f was not installed"; done
"$WINE" "$target/picserverd.exe" --version 2>/dev/null | grep -q '^picserverd ' || fail "the installed picserverd.exe does not run"
"$WINE" reg query "$uninstall_key" /s 2>/dev/null | grep -qF "$windows_target\\Uninstall.exe" ||
  fail "no uninstall entry in the registry"

"$WINE" "$target/picserverd.exe" --install-service --home "Z:$work/home" >"$work/service.log" 2>&1 ||
  fail "--install-service: $(cat "$work/service.log")"
"$WINE" sc query picserverd >/dev/null 2>&1 || fail "the service was not installed"

# _?= runs the uninstaller in place and waits for it; it leaves itself behind.
"$WINE" "$target/Uninstall.exe" /S "_?=$windows_target" >"$work/uninstall.log" 2>&1 || fail "the uninstaller ended with $?"
if "$WINE" sc query picserverd >/dev/null 2>&1; then fail "the uninstaller left the service"; fi
left=$(cd "$target" && find . -mindepth 1 ! -name Uninstall.exe | head -5)
[ -z "$left" ] || fail "the uninstaller left $left"
if "$WINE" reg query "$uninstall_key" /s 2>/dev/null | grep -qF "$windows_target\\Uninstall.exe"; then
  fail "the uninstall entry is still in the registry"
fi
echo "windows installer: installed silently (the programs, resources, docs, uninstall entry; picserverd.exe runs), a service installed from there, uninstalled with the service"

#!/usr/bin/env bash
# Installs what is missing, builds Release and runs the server with its home in var/
# on the default ports (upload 9983, browsing 12138). Further arguments go to picserverd.
set -euo pipefail
PICSERVER_ROOT=$(cd "$(dirname "$0")" && pwd)
cd "$PICSERVER_ROOT"
. scripts/lib.sh

ensure_packages "${PICSERVER_PACKAGES[@]}"
build_tree build Release -DPICSERVER_TESTS=OFF -DPICSERVER_BENCH=OFF

mkdir -p var
exec build/bin/picserverd --home "$PICSERVER_ROOT/var" "$@"

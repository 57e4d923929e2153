#!/usr/bin/env bash
# picserverd.exe under Wine on loopback ports with a home in a temp directory: the Linux
# picctl uploads a tree, the scanner files it, every picture comes back over HTTP byte
# for byte, a copy and a delete over the upload port, then a safe stop (Ctrl+C, which
# Wine makes of SIGINT); and picctl.exe under Wine against the Linux picserverd.
#   tests/windows/end_to_end.sh WINDOWS_BUILD LINUX_BUILD
# Needs a Wine prefix in WINEPREFIX (scripts/windows-test.sh makes one).
set -euo pipefail
PICSERVER_ROOT=${PICSERVER_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
WIN=$1
LIN=$2
WINE=${WINE:-/usr/lib/wine/wine64}
. "$PICSERVER_ROOT/scripts/pg-cluster.sh"  # free_port

work=$(mktemp -d /tmp/picserver-e2e-win.XXXXXX)
server=
linux_server=
finish() {
  [ -n "$server" ] && kill -KILL "$server" 2>/dev/null || true
  [ -n "$linux_server" ] && kill -KILL "$linux_server" 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT
fail() {
  echo "windows end-to-end FAILED: $*"
  for log in "$work"/*.log; do echo "--- $log"; tail -20 "$log"; done
  exit 1
}
# Waits up to 120 s (Wine's first start in a prefix is slow) for a URL to answer 200.
await_http() {
  local url=$1 i
  for i in $(seq 1 600); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "$url" || true)" = 200 ] && return 0
    sleep 0.2
  done
  return 1
}
sha1() { sha1sum "$1" | cut -c1-40 | tr a-f A-F; }

# A tree of three bills, pictures of various sizes and Chinese names among them.
outbox=$work/outbox
for bill in S01-U07/A-K1 S01-U07/B-K2 S02-U01/A-K3; do
  mkdir -p "$outbox/$bill"
  for stamp in 46011.5 46011.25 46012.75; do
    head -c $((RANDOM * 7 + 100)) /dev/urandom >"$outbox/$bill/$stamp.jpg"
    printf '\xff\xd8\xff' | dd of="$outbox/$bill/$stamp.jpg" conv=notrunc status=none
  done
done

# A real picture, for a thumbnail made by the Windows Imaging Component.
cp "$PICSERVER_ROOT/docs/images/desktop/en/window.png" "$outbox/S01-U07/A-K1/46013.5.jpg"

home=$work/home
mkdir -p "$home"
up=$(free_port)
http=$(free_port)
(cd "$WIN/bin" && exec "$WINE" picserverd.exe --home "Z:$home" --listen 127.0.0.1 --upload-port "$up" \
  --browse-port "$http" --scan-interval-ms 200) >"$work/picserverd.exe.log" 2>&1 &
server=$!
await_http "http://127.0.0.1:$http/healthz" || fail "picserverd.exe did not answer /healthz"

picctl=("$LIN/bin/picctl" --host 127.0.0.1 --port "$up" --http-port "$http" -q)
"${picctl[@]}" upload-tree "$outbox" >"$work/upload.log" 2>&1 || fail "picctl upload-tree"

# Filed: every picture is in the archive and comes back by its digest, byte for byte.
count=0
while IFS= read -r -d '' file; do
  digest=$(sha1 "$file")
  back=$work/back.jpg
  got=
  for i in $(seq 1 300); do
    if curl -sf -o "$back" "http://127.0.0.1:$http/GetImage/hash/$digest"; then got=1; break; fi
    sleep 0.2
  done
  [ -n "$got" ] || fail "picture $file ($digest) was never served"
  cmp -s "$file" "$back" || fail "picture $file came back different"
  relative=${file#"$outbox/"}
  [ -f "$home/ServerPhoto/uploaded/$relative" ] || fail "$relative is not in the archive"
  count=$((count + 1))
done < <(find "$outbox" -name '*.jpg' -print0)
[ "$count" = 10 ] || fail "expected 10 pictures, found $count"
real=$outbox/S01-U07/A-K1/46013.5.jpg
curl -sf -o "$work/thumb.jpg" "http://127.0.0.1:$http/GetImage/hash/$(sha1 "$real")?w=160" || fail "no thumbnail"
file -b "$work/thumb.jpg" | grep -q 'JPEG image data.*, 160x' || fail "the thumbnail is no 160 pixels wide JPEG: $(file -b "$work/thumb.jpg")"

# A copy and a delete over the upload port.
catalog='uploaded\S01-U07\A-K1'
"${picctl[@]}" cp 46011.5.jpg 46099.5.jpg --catalog "$catalog" >>"$work/upload.log" 2>&1 || fail "picctl cp"
cmp -s "$outbox/S01-U07/A-K1/46011.5.jpg" "$home/ServerPhoto/uploaded/S01-U07/A-K1/46099.5.jpg" || fail "the copy differs"
"${picctl[@]}" rm 46011.25.jpg --catalog "$catalog" --hash "$(sha1 "$outbox/S01-U07/A-K1/46011.25.jpg")" \
  >>"$work/upload.log" 2>&1 || fail "picctl rm"
[ ! -f "$home/ServerPhoto/uploaded/S01-U07/A-K1/46011.25.jpg" ] || fail "the deleted picture is still there"

# A safe stop: Wine turns SIGINT into the console's Ctrl+C.
kill -INT "$server"
for i in $(seq 1 300); do kill -0 "$server" 2>/dev/null || break; sleep 0.2; done
if kill -0 "$server" 2>/dev/null; then fail "picserverd.exe did not stop on Ctrl+C"; fi
wait "$server" && status=0 || status=$?
server=
[ "$status" = 0 ] || fail "picserverd.exe ended with $status"
grep -q '服务已停止' "$work/picserverd.exe.log" || fail "no safe stop in the log"

# picctl.exe under Wine against the Linux picserverd.
home2=$work/home2
mkdir -p "$home2"
up2=$(free_port)
http2=$(free_port)
"$LIN/bin/picserverd" --home "$home2" --listen 127.0.0.1 --upload-port "$up2" --browse-port "$http2" \
  --scan-interval-ms 200 >"$work/picserverd.log" 2>&1 &
linux_server=$!
await_http "http://127.0.0.1:$http2/healthz" || fail "the Linux picserverd did not answer"
(cd "$WIN/bin" && "$WINE" picctl.exe --host 127.0.0.1 --port "$up2" --http-port "$http2" -q \
  upload-tree "Z:$outbox") >"$work/picctl.exe.log" 2>&1 || fail "picctl.exe upload-tree"
file=$outbox/S02-U01/A-K3/46012.75.jpg
for i in $(seq 1 300); do
  curl -sf -o "$work/back2.jpg" "http://127.0.0.1:$http2/GetImage/hash/$(sha1 "$file")" && break
  sleep 0.2
done
cmp -s "$file" "$work/back2.jpg" || fail "a picture sent by picctl.exe came back different"
kill -TERM "$linux_server"
wait "$linux_server" || true
linux_server=
echo "windows end-to-end: 10 pictures filed and served byte-exact, a thumbnail, a copy, a delete, a safe stop; picctl.exe uploaded to Linux"

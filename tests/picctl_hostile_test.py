#!/usr/bin/env python3
"""picctl against a hostile or broken server: a small server on 127.0.0.1 that speaks
both ports' protocols (HTTP for ls and fetch, framed MessagePack for get) and sends the
bad replies, each case a function of the request. picctl must fail where the reply lies
(other bytes than the digest, more or fewer than announced, an endless size, a trickle)
and leave no file, go on with a slow but steady transfer, and never print the server's
control characters raw. Arguments: picctl, the source tree."""
import hashlib
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "cluster"))
import cluster  # noqa: E402
import msgpack  # noqa: E402

PICTURE = bytes(range(256)) * 4096  # 1 MiB
DIGEST = hashlib.sha1(PICTURE).hexdigest().upper()
ESC = "\x1b]0;owned\x07\x1b[31m"


class Hostile:
    """Accepts connections on a free port and hands each to the current reply function."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.reply = None
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn, self.reply), daemon=True).start()

    @staticmethod
    def _serve(conn, reply):
        with conn:
            try:
                reply(conn)
                conn.shutdown(socket.SHUT_WR)
                # Drain, so that closing does not reset what was sent.
                conn.settimeout(5)
                while conn.recv(65536):
                    pass
            except OSError:
                pass


def read_http_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(4096)
        if not piece:
            break
        data += piece
    return data


def http(status, body, headers=(), length=True, send=None):
    """A reply function: the header (with Content-Length unless told), then the body, or
    what send does with the connection."""
    def reply(conn):
        read_http_request(conn)
        head = f"HTTP/1.1 {status} X\r\nConnection: close\r\n"
        if length is True:
            head += f"Content-Length: {len(body)}\r\n"
        elif length is not None:
            head += f"Content-Length: {length}\r\n"
        for h in headers:
            head += h + "\r\n"
        conn.sendall(head.encode() + b"\r\n")
        if send:
            send(conn)
        else:
            conn.sendall(body)
    return reply


def paced(data, rate, piece):
    """Sends data at about rate bytes a second, piece bytes at a time."""
    def send(conn):
        for i in range(0, len(data), piece):
            conn.sendall(data[i:i + piece])
            time.sleep(piece / rate)
    return send


def read_frame(conn):
    header = b""
    while len(header) < 10:
        piece = conn.recv(10 - len(header))
        if not piece:
            return None
        header += piece
    length, = struct.unpack(">I", header[6:10])
    payload = b""
    while len(payload) < length:
        payload += conn.recv(length - len(payload))
    return msgpack.unpackb(payload, raw=False, strict_map_key=False)


def upload_port(answer, pace=None):
    """A reply function for the upload port: each request gets answer(request) as a frame,
    or sent at pace bytes a second."""
    def reply(conn):
        while True:
            request = read_frame(conn)
            if request is None:
                return
            frame = cluster.frame(answer(request))
            if pace:
                paced(frame, pace, 1)(conn)
            else:
                conn.sendall(frame)
    return reply


def ok(fields):
    return dict({"__result": {"result": True, "msg": ""}}, **fields)


def block(size, data):
    return lambda request: ok({"fileSize": size, "data": data})


def rows_json(name):
    row = {"F_AUTOID": 1, "F_FullName": name, "F_Hash": DIGEST, "F_Name": name, "F_Action": "A",
           "F_Datetime": "2026-12-20 12:00:00", "F_BaseDir": "S01-U07\\A-K1\\", "F_KeyID": "K1",
           "F_UserID": "U07", "F_ShopID": "S01", "F_Size": 1}
    import json
    return json.dumps({"result": [{"PhotoList": [row]}]}).encode()


def main():
    picctl = sys.argv[1]
    server = Hostile()
    failed = []
    with tempfile.TemporaryDirectory(prefix="picctl-hostile-") as work:
        out = os.path.join(work, "got.jpg")

        def run(reply, *args, timeout=10):
            server.reply = reply
            for leftover in (out, out + ".part"):
                if os.path.exists(leftover):
                    os.remove(leftover)
            started = time.time()
            try:
                done = subprocess.run([picctl, "--host", "127.0.0.1", "--port", str(server.port), "--http-port",
                                       str(server.port), "--timeout", str(timeout)] + list(args),
                                      capture_output=True, timeout=30)
            except subprocess.TimeoutExpired as stuck:
                return None, (stuck.stdout or b"") + (stuck.stderr or b"") + b" (still running after 30 s)", 30
            return done.returncode, done.stdout + done.stderr, time.time() - started

        def case(what, reply, args, code, says=None, saved=False, within=None, timeout=10):
            got, text, took = run(reply, *args, timeout=timeout)
            problems = []
            if got != code:
                problems.append(f"exit {got}, expected {code}")
            if says and says.encode() not in text:
                problems.append(f"does not say {says!r}")
            if b"\x1b" in text or b"\x07" in text:
                problems.append("printed a control character raw")
            if os.path.exists(out) != saved or os.path.exists(out + ".part"):
                problems.append(f"left {sorted(f for f in os.listdir(work))}")
            if saved and os.path.exists(out) and open(out, "rb").read() != PICTURE:
                problems.append("saved other bytes")
            if within is not None and took > within:
                problems.append(f"took {took:.1f} s, more than {within} s")
            if problems:
                failed.append(what)
                print(f"FAILED: {what}: {'; '.join(problems)}\n  output: {text.decode(errors='replace')}", flush=True)

        fetch = ["fetch", "--hash", DIGEST, "-o", out]
        get = ["get", "46011.5.jpg", "--catalog", "S01-U07\\A-K1", "-o", out]
        other = bytes(reversed(PICTURE))
        case("fetch: the bytes asked for", http(200, PICTURE), fetch, 0, saved=True)
        case("fetch: other bytes than the digest", http(200, other), fetch, 1, says="SHA-1")
        case("fetch: cut short under Connection: close without a length", http(200, PICTURE[:1000], length=None),
             fetch, 1, says="without its length")
        case("fetch: cut short of its Content-Length", http(200, PICTURE[:1000], length=len(PICTURE)), fetch, 1,
             says="before the whole reply")
        case("fetch: more bytes than announced", http(200, PICTURE + PICTURE[:4096], length=len(PICTURE)), fetch, 1,
             says="more bytes than it announced")
        case("fetch: 2^62 bytes announced", http(200, PICTURE, length=1 << 62), fetch, 1, says="nothing was saved",
             within=5)
        case("fetch: a byte a second", http(200, PICTURE, send=paced(PICTURE, 1, 1)), fetch, 1, says="too slow",
             within=6, timeout=2)
        case("fetch: silence after the header", http(200, PICTURE, send=lambda conn: time.sleep(4)), fetch, 1,
             says="sent nothing for 2 s",
             within=6, timeout=2)
        case("fetch: slow but steady (2.5 s at 400 KB/s, --timeout 1)",
             http(200, PICTURE, send=paced(PICTURE, 400_000, 16_384)), fetch, 0, saved=True, timeout=1)
        case("fetch: an error text with control characters", http(500, f'{{"error":"{ESC}"}}'.encode()),
             fetch, 1, says="\\x1B]0;owned\\x07")

        case("ls: names with control characters",
             http(200, rows_json(ESC + "46011.5.jpg\u009b")), ["ls", "--key", "K1"], 0,
             says="\\x1B[31m46011.5.jpg\\u009B")

        case("ls --json: control characters re-encoded", http(200, rows_json("46011.5.jpg\u009b").replace(
            b"\\u009b", "\u009b".encode())), ["ls", "--key", "K1", "--json"], 0, says="46011.5.jpg\\u009b")

        case("get: the bytes announced", upload_port(lambda r: ok({"fileSize": len(PICTURE),
                                                                  "data": PICTURE[r["start"]:r["start"] + 65536]})),
             get, 0, saved=True)
        case("get: 1 MiB where 100 bytes were announced", upload_port(block(100, PICTURE)), get, 1,
             says="more bytes")
        case("get: 2^62 bytes announced", upload_port(block(1 << 62, PICTURE[:65536])), get, 1,
             says="nothing was saved", within=5)
        case("get: a size that changes", upload_port(lambda r: ok({"fileSize": len(PICTURE) + r["start"],
                                                                  "data": PICTURE[:65536]})), get, 1,
             says="changed size")
        case("get: a byte a second", upload_port(block(len(PICTURE), PICTURE[:100]), pace=1), get, 1,
             says="too slow", within=6, timeout=2)
        case("get: no reply", lambda conn: read_frame(conn) and time.sleep(4), get, 1,
             says="sent no reply within 2 s", within=6, timeout=2)
        case("get: an error text with control characters",
             upload_port(lambda r: {"__result": {"result": False, "msg": ESC}}), get, 1, says="\\x1B[31m")
        local = os.path.join(work, "46011.5.jpg")
        with open(local, "wb") as f:
            f.write(b"\xff\xd8\xff\xe0" + PICTURE[:1000])
        refuse = {"__result": {"result": False, "msg": ESC}}
        case("upload: an error text with control characters",
             upload_port(lambda r: ok({}) if r.get("cmd", {}).get("index") == 0 else refuse),
             ["upload", "--shop", "S01", "--user", "U07", "--bill", "A-K1", local], 1, says="\\x1B[31m")
    print(f"{len(failed)} case(s) failed" if failed else "picctl against a hostile server: passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

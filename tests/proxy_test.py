#!/usr/bin/env python3
"""picserverd behind HAProxy as packaging/haproxy.cfg sets it up (the file itself, its
addresses and ports replaced), with [Server] ProxyFrom naming the proxy.

Loopback holds all of 127.0.0.0/8, so one machine has several clients: HAProxy connects
to the node from 127.0.0.9 (ProxyFrom, MetricsAllow), the clients come from 127.0.0.2
(in UploadAllow) and 127.0.0.3 (not in it). Through the proxy a client is seen by its own
address, refused by UploadAllow when it should be, and cannot read /metrics or /healthz.
Straight at the node: a trusted peer without a header, or with a broken one, is cut off;
an untrusted peer's header is only a malformed request; /healthz tells an outsider only
ok. Arguments: picserverd, the source tree. Exits 77 (skipped) without haproxy.
"""
import http.client
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

ROOT = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "cluster"))
import cluster  # noqa: E402

PROXY = "127.0.0.9"
ALLOWED = "127.0.0.2"
REFUSED = "127.0.0.3"
def wait_until_listening(port, server, limit=60):
    end = time.time() + limit
    while time.time() < end:
        if server.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def connect(port, source, timeout=10):
    return socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))


def http_get(port, target, source, prefix=b""):
    """(status, body) of a GET from source; (None, b"") when the connection is cut off."""
    with connect(port, source) as sock:
        sock.sendall(prefix + f"GET {target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        reply = b""
        try:
            while True:
                piece = sock.recv(65536)
                if not piece:
                    break
                reply += piece
        except ConnectionResetError:
            pass
    if not reply:
        return None, b""
    head, _, body = reply.partition(b"\r\n\r\n")
    return int(head.split()[1]), body


def ping(port, source, prefix=b""):
    """True when the upload port answers the empty command; False when it cuts us off."""
    with connect(port, source) as sock:
        try:
            sock.sendall(prefix + cluster.frame({"cmd": {"index": 0}}))
            header = sock.recv(10)
            return len(header) == 10 and header[:2] == b"\x10\x0d"
        except (ConnectionResetError, BrokenPipeError):
            return False


def v1(source, port=40000):
    return f"PROXY TCP4 {source} 127.0.0.1 {port} 9983\r\n".encode()


def v2(source, port=40000):
    block = socket.inet_aton(source) + socket.inet_aton("127.0.0.1") + struct.pack(">HH", port, 9983)
    return b"\r\n\r\n\x00\r\nQUIT\n\x21\x11" + struct.pack(">H", len(block)) + block


def proxy_config(recipe, upload_front, browse_front, upload_node, browse_node):
    """packaging/haproxy.cfg for this machine: its fronts on loopback, the one node in place of
    its three, connecting from PROXY, checks every 200 ms, fewer connections; nothing else
    changed."""
    out = []
    backend_served = False
    for line in open(recipe, encoding="utf-8"):
        if re.match(r"\s*(log|user|group|daemon)\b", line):
            continue
        if line.startswith("backend "):
            backend_served = False
        # Within the descriptor limit of a test machine.
        line = re.sub(r"maxconn \d+", "maxconn 2000", line)
        line = line.replace("bind :9983", f"bind 127.0.0.1:{upload_front}")
        line = line.replace("bind :12138", f"bind 127.0.0.1:{browse_front}")
        if re.match(r"\s*default-server\b", line):
            line = re.sub(r"inter \S+", "inter 200ms", line.rstrip("\n")) + f" source {PROXY}\n"
        match = re.match(r"(\s*server \S+ )10\.0\.0\.\d+:(\d+)(.*)", line)
        if match:
            if backend_served:
                continue
            backend_served = True
            port = upload_node if match.group(2) == "9983" else browse_node
            rest = match.group(3).replace("port 12138", f"port {browse_node}")
            line = f"{match.group(1)}127.0.0.1:{port}{rest}\n"
        out.append(line)
    return "".join(out)


def trickled(port, data, reply):
    """data from the proxy one byte per segment: the answer begins with reply."""
    with connect(port, PROXY) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for i in range(len(data)):
            sock.sendall(data[i:i + 1])
            time.sleep(0.002)
        return sock.recv(len(reply)) == reply


def logged(path, text, limit=5):
    end = time.time() + limit
    while time.time() < end:
        if text in open(path, encoding="utf-8", errors="replace").read():
            return True
        time.sleep(0.05)
    return False


def up(browse_front, upload_front):
    try:
        return http_get(browse_front, "/GetImage/all", ALLOWED)[0] == 200 and ping(upload_front, ALLOWED)
    except OSError:
        return False


OUTSIDER_HEALTH = (200, b'{"status":"ok"}\n')


def cases(upload_front, browse_front, upload_node, browse_node, log_path):
    """(what, what came, what should have come): through the proxy, then straight at the node."""
    health_insider = http_get(browse_node, "/healthz", PROXY, v2("127.0.0.1"))
    return [
        ("a client in UploadAllow through the proxy", ping(upload_front, ALLOWED), True),
        ("a client outside UploadAllow through the proxy", ping(upload_front, REFUSED), False),
        ("the node's log names the refused client, not the proxy", logged(log_path, f"拒绝连接:{REFUSED}"), True),
    ] + [
        (f"{target} through the proxy", http_get(browse_front, target, ALLOWED)[0], 403)
        for target in ("/metrics", "/healthz", "/healthz?for=upload", "/metrics?x", "/healthz/x")
    ] + [
        ("pictures through the proxy, for anyone", http_get(browse_front, "/GetImage/all", REFUSED)[0], 200),
        ("/healthz for an outsider named by v1", http_get(browse_node, "/healthz", PROXY, v1("10.9.8.7")),
         OUTSIDER_HEALTH),
        ("/metrics for an outsider named by v2", http_get(browse_node, "/metrics", PROXY, v2("10.9.8.7"))[0], 403),
        ("/healthz for an insider named by v2", (health_insider[0], b'"checks"' in health_insider[1]), (200, True)),
        ("the proxy without a header (HTTP)", http_get(browse_node, "/healthz", PROXY)[0], None),
        ("a broken header (HTTP)", http_get(browse_node, "/GetImage/all", PROXY, b"PROXY TCP4 10.9.8.7 x\r\n")[0],
         None),
        ("an untrusted peer's header (HTTP)", http_get(browse_node, "/GetImage/all", ALLOWED, v1("127.0.0.1"))[0],
         400),
        ("/healthz for an outsider straight", http_get(browse_node, "/healthz", ALLOWED), OUTSIDER_HEALTH),
        ("a v2 header naming an allowed client", ping(upload_node, PROXY, v2(ALLOWED)), True),
        ("a v1 header naming an allowed client", ping(upload_node, PROXY, v1(ALLOWED)), True),
        ("a v2 header naming a refused client", ping(upload_node, PROXY, v2("10.9.8.7")), False),
        ("the proxy without a header (upload)", ping(upload_node, PROXY), False),
        ("an untrusted peer's header (upload)", ping(upload_node, ALLOWED, v2(ALLOWED)), False),
        ("an allowed client straight at the node", ping(upload_node, "127.0.0.1"), True),
        ("a header and a frame byte by byte",
         trickled(upload_node, v1(ALLOWED) + cluster.frame({"cmd": {"index": 0}}), b"\x10\x0d"), True),
        ("a header and a request byte by byte",
         trickled(browse_node, v2(ALLOWED) + b"GET /GetImage/all HTTP/1.1\r\nHost: x\r\n\r\n", b"HTTP/1.1 200"), True),
    ]


def main():
    daemon = sys.argv[1]
    haproxy = shutil.which("haproxy") or ("/usr/sbin/haproxy" if os.path.exists("/usr/sbin/haproxy") else None)
    if not haproxy:
        print("proxy test: skipped: haproxy is not installed")
        return 77
    with tempfile.TemporaryDirectory(prefix="picserver-proxy-") as work:
        home = os.path.join(work, "home")
        os.makedirs(home)
        with open(os.path.join(home, "picserverd.ini"), "w") as ini:
            ini.write(f"[Server]\nProxyFrom={PROXY}\nMetricsAllow=127.0.0.1, {PROXY}\n"
                      f"UploadAllow=127.0.0.1, {ALLOWED}\n")
        log_path = os.path.join(work, "server.txt")
        ports = [cluster.free_port() for _ in range(4)]
        upload_node, browse_node, upload_front, browse_front = ports
        with open(log_path, "wb") as log:
            server = subprocess.Popen([daemon, "-d", "--home", home, "--upload-port", str(upload_node),
                                       "--browse-port", str(browse_node)],
                                      stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        proxy = None
        failed = []
        try:
            if not (wait_until_listening(browse_node, server) and wait_until_listening(upload_node, server)):
                sys.exit("picserverd did not start:\n" + open(log_path, errors="replace").read())
            config = os.path.join(work, "haproxy.cfg")
            with open(config, "w") as f:
                f.write(proxy_config(os.path.join(ROOT, "packaging", "haproxy.cfg"), upload_front, browse_front,
                                     upload_node, browse_node))
            checked = subprocess.run([haproxy, "-c", "-f", config], capture_output=True, text=True)
            if checked.returncode != 0:
                sys.exit("haproxy refuses the recipe:\n" + checked.stdout + checked.stderr)
            proxy_log_path = os.path.join(work, "haproxy.log")
            with open(proxy_log_path, "wb") as proxy_log:
                proxy = subprocess.Popen([haproxy, "-db", "-f", config], stdout=proxy_log, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL)
            # Both backends up: their checks, with the proxy's header, pass.
            end = time.time() + 30
            while not up(browse_front, upload_front):
                if time.time() > end:
                    sys.exit("the node never came up behind haproxy:\n" + open(log_path, errors="replace").read() +
                             open(proxy_log_path, errors="replace").read())
                time.sleep(0.1)
            for what, came, expected in cases(upload_front, browse_front, upload_node, browse_node, log_path):
                if came != expected:
                    failed.append(what)
                    print(f"FAILED: {what}: {came!r}, expected {expected!r}", flush=True)
        finally:
            if proxy:
                proxy.terminate()
                proxy.wait()
            server.terminate()
            server.wait(60)
        if failed:
            print(open(log_path, errors="replace").read()[-4000:])
            return 1
    print("proxy test: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

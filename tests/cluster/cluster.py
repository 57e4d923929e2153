"""A picserverd cluster on one machine, for the cluster test and the cluster benchmark:
one PostgreSQL database, one storage tree, N picserverd nodes with homes and ports of
their own on 127.0.0.1, and HAProxy in front of both ports, naming each client to the
nodes with a PROXY header from 127.0.0.9 (their ProxyFrom). The upload client speaks the
upload port's framed MessagePack (docs/protocol.md) with python3-msgpack."""
import datetime
import hashlib
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import urllib.request

import msgpack


# HAProxy connects to the nodes from here, so that the tests' own clients on 127.0.0.1
# are not taken for the proxy.
PROXY_SOURCE = "127.0.0.9"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ole_date(moment):
    """The OLE date (days since 1899-12-30, local wall clock) of a datetime."""
    delta = moment - datetime.datetime(1899, 12, 30)
    return delta.days + delta.seconds / 86400.0


# --- the upload port ------------------------------------------------------------------

class Refused(Exception):
    """An error reply: the request was answered with __result.result false."""


def frame(document):
    payload = msgpack.packb(document, use_bin_type=True)
    return b"\x10\x0d" + struct.pack("<I", sum(payload) & 0xFFFFFFFF) + struct.pack(">I", len(payload)) + payload


class UploadClient:
    def __init__(self, port, timeout=60):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def close(self):
        self.sock.close()

    def send_raw(self, data):
        self.sock.sendall(data)

    def _read_exact(self, count):
        data = bytearray()
        while len(data) < count:
            piece = self.sock.recv(count - len(data))
            if not piece:
                raise ConnectionError("the server closed the connection")
            data += piece
        return bytes(data)

    def receive(self):
        header = self._read_exact(10)
        if header[:2] != b"\x10\x0d":
            raise ConnectionError("not a reply frame")
        checksum, = struct.unpack("<I", header[2:6])
        length, = struct.unpack(">I", header[6:10])
        payload = self._read_exact(length)
        if sum(payload) & 0xFFFFFFFF != checksum:
            raise ConnectionError("reply checksum mismatch")
        return msgpack.unpackb(payload, raw=False, strict_map_key=False)

    def call(self, document):
        self.send_raw(frame(document))
        reply = self.receive()
        result = reply.get("__result", {})
        if not result.get("result"):
            raise Refused(result.get("msg", ""))
        return reply

    def upload(self, catalog, name, content, block=64 * 1024):
        start = 0
        while True:
            piece = content[start:start + block]
            eof = start + len(piece) >= len(content)
            self.call({"cmd": {"index": 2}, "catalog": catalog, "fileName": name, "start": start,
                       "data": piece, "eof": eof})
            start += len(piece)
            if eof:
                return


def upload_block(catalog, name, start, data, eof):
    return {"cmd": {"index": 2}, "catalog": catalog, "fileName": name, "start": start, "data": data, "eof": eof}


def http_get(port, path, timeout=30):
    """(status, body) of a GET on 127.0.0.1:port."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=timeout) as reply:
            return reply.status, reply.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


# --- PostgreSQL -------------------------------------------------------------------------

class Database:
    """A database of its own on the PostgreSQL server that test.sh (or scripts/pg-cluster.sh) started."""

    def __init__(self, name):
        self.host = os.environ["PICSERVER_TEST_PG_HOST"]
        self.port = os.environ["PICSERVER_TEST_PG_PORT"]
        self.user = os.environ["PICSERVER_TEST_PG_USER"]
        self.password = os.environ["PICSERVER_TEST_PG_PASSWORD"]
        self.psql_bin = os.path.join(os.environ.get("PICSERVER_TEST_PG_BIN", "/usr/bin"), "psql")
        self.name = name
        self.psql("postgres", f'drop database if exists "{name}"')
        self.psql("postgres", f'create database "{name}"')

    def psql(self, database, sql):
        env = dict(os.environ, PGPASSWORD=self.password)
        out = subprocess.run([self.psql_bin, "-h", self.host, "-p", self.port, "-U", self.user, "-d", database,
                              "-v", "ON_ERROR_STOP=1", "-At", "-F", "\t", "-c", sql],
                             env=env, check=True, capture_output=True, text=True)
        return [line.split("\t") for line in out.stdout.splitlines() if line]

    def query(self, sql):
        return self.psql(self.name, sql)

    def session(self):
        """A psql session of its own on the database, fed through its standard input (for
        holding row locks in an open transaction)."""
        env = dict(os.environ, PGPASSWORD=self.password)
        return subprocess.Popen([self.psql_bin, "-h", self.host, "-p", self.port, "-U", self.user, "-d", self.name,
                                 "-v", "ON_ERROR_STOP=1", "-qAt"],
                                env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def drop(self):
        self.psql("postgres", f'drop database if exists "{self.name}" with (force)')


# --- nodes and the proxy ------------------------------------------------------------------

LINE = re.compile(r"^(\d\d):(\d\d):(\d\d):(\d\d\d) \[message\]:(.*)$")


class Node:
    def __init__(self, binary, root, index, storage, db, scan_interval_ms=200, extra=()):
        self.binary = binary
        self.name = f"node{index}"
        self.home = os.path.join(root, self.name)
        self.storage = storage
        self.db = db
        self.upload_port = free_port()
        self.browse_port = free_port()
        self.scan_interval_ms = scan_interval_ms
        self.extra = list(extra)
        self.process = None
        self.output_path = None
        self.runs = 0
        os.makedirs(self.home, exist_ok=True)
        with open(os.path.join(self.home, "System.ini"), "w") as ini:
            ini.write(f"[DataBase]\nFile={db.host}:{db.name}\nDriver=postgresql\nUser={db.user}\nPort={db.port}\n")
        open(os.path.join(self.home, "firstrun"), "w").close()
        with open(os.path.join(self.home, "picserverd.ini"), "w") as ini:
            ini.write(f"[Server]\nNodeName={self.name}\nProxyFrom={PROXY_SOURCE}\n")

    def start(self, extra=()):
        self.runs += 1
        self.output_path = os.path.join(self.home, f"out{self.runs}.txt")
        env = dict(os.environ, PICSERVER_DB_PASSWORD=self.db.password,
                   ASAN_OPTIONS="detect_leaks=0:abort_on_error=0")
        args = [self.binary, "-d", "--home", self.home, "--storage", self.storage,
                "--upload-port", str(self.upload_port), "--browse-port", str(self.browse_port),
                "--scan-interval-ms", str(self.scan_interval_ms)] + self.extra + list(extra)
        with open(self.output_path, "wb") as out:
            self.process = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, env=env,
                                            stdin=subprocess.DEVNULL)

    def wait_ready(self, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"{self.name} ended with {self.process.returncode}:\n{self.output()[-3000:]}")
            try:
                status, _ = http_get(self.browse_port, "/healthz", timeout=2)
                if status == 200:
                    with socket.create_connection(("127.0.0.1", self.upload_port), timeout=2):
                        return
            except OSError:
                pass
            time.sleep(0.1)
        raise RuntimeError(f"{self.name} did not come up:\n{self.output()[-3000:]}")

    def alive(self):
        return self.process is not None and self.process.poll() is None

    def stop(self, timeout=60):
        if not self.alive():
            return
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait()

    def output(self, run=None):
        path = self.output_path if run is None else os.path.join(self.home, f"out{run}.txt")
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def lines(self, run=None):
        """(milliseconds of the day, text) of every log line of a run (default: the last)."""
        out = []
        for line in self.output(run).splitlines():
            m = LINE.match(line)
            if m:
                h, mi, s, ms, text = m.groups()
                out.append((((int(h) * 60 + int(mi)) * 60 + int(s)) * 1000 + int(ms), text))
        return out


class Proxy:
    """HAProxy in front of the nodes' upload and browsing ports, set up as packaging/haproxy.cfg."""

    def __init__(self, root, nodes, check_interval_ms=300):
        self.upload_port = free_port()
        self.browse_port = free_port()
        self.path = os.path.join(root, "haproxy.cfg")
        upload = "\n".join(f"    server {n.name} 127.0.0.1:{n.upload_port} check port {n.browse_port}" for n in nodes)
        browse = "\n".join(f"    server {n.name} 127.0.0.1:{n.browse_port} check" for n in nodes)
        with open(self.path, "w") as cfg:
            cfg.write(f"""global
    maxconn 2000

defaults
    retries 3
    timeout connect 5s
    timeout client 10m
    timeout server 10m

frontend upload
    mode tcp
    bind 127.0.0.1:{self.upload_port}
    default_backend upload_nodes

backend upload_nodes
    mode tcp
    balance leastconn
    option httpchk GET /healthz?for=upload
    http-check expect status 200
    option redispatch
    default-server inter {check_interval_ms}ms fall 1 rise 2 on-marked-down shutdown-sessions \
send-proxy-v2 check-send-proxy source {PROXY_SOURCE}
{upload}

frontend browse
    mode http
    bind 127.0.0.1:{self.browse_port}
    timeout http-request 10s
    default_backend browse_nodes

backend browse_nodes
    mode http
    balance roundrobin
    option httpchk GET /healthz
    http-check expect status 200
    option redispatch
    default-server inter {check_interval_ms}ms fall 1 rise 2 send-proxy source {PROXY_SOURCE}
{browse}
""")
        self.log = open(os.path.join(root, "haproxy.log"), "wb")
        self.process = subprocess.Popen([shutil.which("haproxy"), "-db", "-f", self.path], stdout=self.log,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                if http_get(self.browse_port, "/healthz", timeout=2)[0] == 200:
                    return
            except OSError:
                pass
            time.sleep(0.1)
        raise RuntimeError("haproxy did not come up")

    def stop(self):
        self.process.terminate()
        self.process.wait()
        self.log.close()


class Cluster:
    """Root directory, database and storage tree; nodes and the proxy are added by the caller."""

    def __init__(self, binary, name):
        self.binary = binary
        self.root = tempfile.mkdtemp(prefix=f"picserver-{name}.")
        self.storage = os.path.join(self.root, "storage") + "/"
        os.makedirs(self.storage)
        self.db = Database(f"picserver_{name}_{os.getpid()}")
        self.nodes = []
        self.proxy = None

    def add_nodes(self, count, **options):
        first = len(self.nodes) + 1
        for i in range(first, first + count):
            self.nodes.append(Node(self.binary, self.root, i, self.storage, self.db, **options))
        return self.nodes[first - 1:]

    def close(self, keep=False):
        if self.proxy:
            self.proxy.stop()
        for node in self.nodes:
            if node.alive():
                node.kill()
        self.db.drop()
        if not keep:
            shutil.rmtree(self.root, ignore_errors=True)

    def incoming_pictures(self):
        """The .jpg files not yet filed (outside uploaded/)."""
        out = []
        for top, dirs, files in os.walk(self.storage):
            if os.path.normpath(top) == os.path.normpath(self.storage):
                dirs[:] = [d for d in dirs if d != "uploaded"]
            out += [os.path.join(top, f) for f in files if f.lower().endswith(".jpg")]
        return out


def sha1_upper(data):
    return hashlib.sha1(data).hexdigest().upper()

#!/usr/bin/env python3
"""A fault run of the cluster (docs/cluster.md): three nodes on one PostgreSQL catalogue
and one storage tree behind HAProxy, the cluster test's 2,000 uploads through the proxy,
and while they run: one node stopped (SIGSTOP) for several seconds, every catalogue session
ended (what PostgreSQL does to the sessions of nodes it can no longer reach), PostgreSQL
restarted, one node killed (SIGKILL). Then the cluster test's checks of the archive, the
rows and the logs. Prints the counts of acknowledged uploads, rows and problems found.

One node's link to PostgreSQL is also dropped silently for a while (packets lost, no
reset): that node reaches the catalogue through a network namespace of its own (a veth
pair; a relay inside it, on the namespace's address, passes its connections on to the
server on 127.0.0.1), and the link is cut by setting the namespace's end of the pair down,
so the node's packets vanish on the way and nothing answers them. The server's end of the
node's sessions is ended once the server's keepalive (as the node sets it, docs/cluster.md)
would have ended it. Without root or network namespaces the run says why and leaves this
fault out.

Not part of ./test.sh (it restarts the PostgreSQL server it is given, which other tests
may be using). Run it as root beside a PostgreSQL server of its own:
    . scripts/pg-cluster.sh; pg_cluster_start; tests/cluster/fault_run.py build-test/bin/picserverd
"""
import argparse
import ctypes
import os
import queue
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cluster  # noqa: E402
import cluster_test  # noqa: E402


def restart_postgresql():
    bin_dir = os.environ.get("PICSERVER_TEST_PG_BIN", "/usr/bin")
    data = os.environ["PICSERVER_TEST_PG_DATA"]
    # The server's output goes to its log file: a pipe of ours would stay open as long as it runs.
    log = os.path.join(os.path.dirname(data), "server.log")
    subprocess.run(["runuser", "-u", "postgres", "--", os.path.join(bin_dir, "pg_ctl"), "-D", data, "-m", "fast",
                    "-l", log, "-w", "-t", "60", "restart"], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


class SilentLink:
    """A node's way to PostgreSQL through the network namespace NAME: the node connects to
    ADDRESS:port inside it over a veth pair; a relay listening there (a thread that entered
    the namespace) hands each connection to threads outside it that connect to the server.
    cut() sets the namespace's end of the pair down: from then on every packet between the
    node and the relay, SYNs and keepalive probes too, is dropped without a reply."""

    HOST_ADDRESS, ADDRESS = "10.231.27.1", "10.231.27.2"

    def __init__(self, name, server_host, server_port):
        self.name, self.server = name, (server_host, int(server_port))
        self.host_end, self.inner_end = f"{name}-h", f"{name}-n"
        self.pairs = []
        self.pairs_lock = threading.Lock()
        self.accepted = queue.Queue()
        self.closed = False
        subprocess.run(["ip", "netns", "del", name], stderr=subprocess.DEVNULL)
        for command in (["ip", "netns", "add", name],
                        ["ip", "link", "add", self.host_end, "type", "veth", "peer", "name", self.inner_end,
                         "netns", name],
                        ["ip", "addr", "add", f"{self.HOST_ADDRESS}/30", "dev", self.host_end],
                        ["ip", "link", "set", self.host_end, "up"],
                        ["ip", "-n", name, "addr", "add", f"{self.ADDRESS}/30", "dev", self.inner_end],
                        ["ip", "-n", name, "link", "set", self.inner_end, "up"],
                        ["ip", "-n", name, "link", "set", "lo", "up"]):
            subprocess.run(command, check=True, capture_output=True)
        # Fixed neighbours: with the link down an address lookup would fail and the node's
        # connects be answered "No route to host"; this way its packets only vanish.
        for ns, device, peer, address in ((None, self.host_end, self.inner_end, self.ADDRESS),
                                          (name, self.inner_end, self.host_end, self.HOST_ADDRESS)):
            peer_ns = name if ns is None else None
            mac = open(f"/sys/class/net/{peer}/address").read().strip() if peer_ns is None else \
                subprocess.run(["ip", "netns", "exec", peer_ns, "cat", f"/sys/class/net/{peer}/address"],
                               check=True, capture_output=True, text=True).stdout.strip()
            subprocess.run((["ip", "-n", ns] if ns else ["ip"]) + ["neigh", "replace", address, "lladdr", mac,
                                                                   "dev", device, "nud", "permanent"], check=True)
        ready = threading.Event()
        self.port = None
        threading.Thread(target=self._listen, args=(ready,), daemon=True).start()
        threading.Thread(target=self._connect, daemon=True).start()
        ready.wait(10)
        if self.port is None:
            raise RuntimeError("the relay in the namespace did not come up")

    @staticmethod
    def unavailable():
        """Why this machine cannot stage the fault, or None."""
        if os.geteuid() != 0:
            return "not root"
        probe = "picfault-probe"
        subprocess.run(["ip", "netns", "del", probe], stderr=subprocess.DEVNULL)
        made = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
        if made.returncode != 0:
            return f"no network namespaces: {made.stderr.strip()}"
        pair = subprocess.run(["ip", "-n", probe, "link", "add", "p0", "type", "veth", "peer", "name", "p1"],
                              capture_output=True, text=True)
        subprocess.run(["ip", "netns", "del", probe], stderr=subprocess.DEVNULL)
        if pair.returncode != 0:
            return f"no veth pairs: {pair.stderr.strip()}"
        return None

    def _listen(self, ready):
        # setns(2) moves only the calling thread; the socket stays in the namespace.
        libc = ctypes.CDLL(None, use_errno=True)
        with open(f"/run/netns/{self.name}") as ns:
            if libc.setns(ns.fileno(), 0x40000000) != 0:  # CLONE_NEWNET
                ready.set()
                return
        server = socket.socket()
        server.bind((self.ADDRESS, 0))
        server.listen(64)
        self.port = server.getsockname()[1]
        ready.set()
        while True:
            self.accepted.put(server.accept()[0])

    def _connect(self):
        while True:
            inner = self.accepted.get()
            try:
                outer = socket.create_connection(self.server, timeout=10)
                outer.settimeout(None)
            except OSError:
                inner.close()
                continue
            pair = (inner, outer)
            with self.pairs_lock:
                self.pairs.append(pair)
            for a, b in (pair, pair[::-1]):
                threading.Thread(target=self._pump, args=(a, b, pair), daemon=True).start()

    def _pump(self, source, sink, pair):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        with self.pairs_lock:
            if pair in self.pairs:
                self.pairs.remove(pair)

    def sessions(self):
        with self.pairs_lock:
            return len(self.pairs)

    def cut(self):
        subprocess.run(["ip", "-n", self.name, "link", "set", self.inner_end, "down"], check=True)

    def end_server_sessions(self):
        """What the server does once its keepalive gives up on the node: its sessions end
        (the node, behind the cut link, hears nothing of it)."""
        with self.pairs_lock:
            pairs, self.pairs = self.pairs, []
        for _, outer in pairs:
            try:
                outer.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        return len(pairs)

    def mend(self):
        subprocess.run(["ip", "-n", self.name, "link", "set", self.inner_end, "up"], check=True)

    def close(self):
        subprocess.run(["ip", "netns", "del", self.name], stderr=subprocess.DEVNULL)
        subprocess.run(["ip", "link", "del", self.host_end], stderr=subprocess.DEVNULL)


def now_ms():
    now = cluster.datetime.datetime.now()
    return ((now.hour * 60 + now.minute) * 60 + now.second) * 1000 + now.microsecond // 1000


# The server ends a silent peer's session after its keepalive: idle 5 s, then 3 probes 2 s apart.
SERVER_GIVES_UP_SECONDS = 11


def check_cut_node(node, cut_ms, mended_ms):
    """While its link was cut the node filed no bill, and one it was in when the link
    went quiet ended with the lock's loss reported."""
    lines = node.lines()
    done = [t for ms, t in lines if cut_ms + 500 < ms < mended_ms and t.startswith("处理单子成功:")]
    cluster_test.check(not done, f"{node.name} filed bills while its link was cut: {done[:3]}")
    open_bill = None
    for ms, text in lines:
        if ms > cut_ms + 500:
            break
        if text.startswith("开始处理单子:"):
            open_bill = text[len("开始处理单子:"):]
        elif open_bill and (text == f"结束处理单子:{open_bill}" or text.startswith("Error: 数据库锁已丢失:")):
            open_bill = None
    losses = [t for ms, t in lines if ms > cut_ms and t.startswith("Error: 数据库锁已丢失:")]
    print(f"{node.name} was {'filing ' + open_bill if open_bill else 'not filing'} when its link went quiet; "
          f"losses it reported after: {losses}", flush=True)
    if open_bill:
        cluster_test.check("Error: 数据库锁已丢失:bill:" + open_bill.replace("/", "\\") in losses,
                           f"{node.name} never reported the loss of the lock of {open_bill}")


def fault_run(binary, seed, stop_seconds, cut_seconds):
    c = cluster.Cluster(binary, "faults")
    print(f"fault run in {c.root}", flush=True)
    cluster_test.failures.clear()
    link = None
    try:
        nodes = c.add_nodes(3)
        why_not = SilentLink.unavailable()
        if why_not:
            print(f"a node's link to PostgreSQL silently dropped: not staged ({why_not})", flush=True)
        else:
            link = SilentLink("picfault", c.db.host, c.db.port)
            with open(os.path.join(nodes[0].home, "System.ini"), "w") as ini:
                ini.write(f"[DataBase]\nFile={link.ADDRESS}:{c.db.name}\nDriver=postgresql\nUser={c.db.user}\n"
                          f"Port={link.port}\n")
        nodes[0].start()
        nodes[0].wait_ready()
        for n in nodes[1:]:
            n.start()
        for n in nodes[1:]:
            n.wait_ready()
        c.proxy = cluster.Proxy(c.root, nodes)
        work = cluster_test.picture_set(seed)
        total = sum(len(p) for p in work)
        acknowledged = []
        lock = threading.Lock()
        uploaders = [cluster_test.Uploader(c.proxy.upload_port, pictures, acknowledged, lock) for pictures in work]
        for u in uploaders:
            u.start()
        faults = [
            (0.15, "SIGSTOP node2", lambda: nodes[1].process.send_signal(signal.SIGSTOP)),
            (0.30, "ended every catalogue session", lambda: c.db.psql(
                "postgres", "select count(pg_terminate_backend(pid)) from pg_stat_activity "
                            f"where datname = '{c.db.name}' and pid <> pg_backend_pid()")),
            # In a thread of its own, so that the uploads are watched meanwhile.
            (0.45, "restarting PostgreSQL", lambda: restarts.append(threading.Thread(target=restart_postgresql))
             or restarts[-1].start()),
            (0.60, "SIGKILL node3", nodes[2].kill),
        ]
        restarts = []
        stopped_at = None
        killed_at = None
        # The cut link comes last, once PostgreSQL is back from its restart, so that the
        # server still holds the cut node's sessions (and the lock of a bill it files)
        # until it gives up on them itself; it outlasts the uploads if need be.
        cut_steps = [(0.75, "cut")] if link else []
        cut_at = cut_ms = mended_ms = None

        def step_cut(done):
            nonlocal cut_at, cut_ms, mended_ms
            if cut_steps and cut_steps[0][1] == "cut" and done >= cut_steps[0][0] * total \
                    and restarts and not any(r.is_alive() for r in restarts) and link.sessions():
                cut_steps.pop(0)
                link.cut()
                cut_at, cut_ms = time.time(), now_ms()
                cut_steps.extend([(SERVER_GIVES_UP_SECONDS, "server"), (cut_seconds, "mend")])
                print(f"cut node1's link to PostgreSQL silently after {done} acknowledged uploads "
                      f"({link.sessions()} sessions open through it)", flush=True)
            elif cut_steps and cut_at and time.time() - cut_at >= cut_steps[0][0]:
                _, what = cut_steps.pop(0)
                if what == "server":
                    print(f"the server ended node1's {link.end_server_sessions()} sessions "
                          f"{SERVER_GIVES_UP_SECONDS} s into the cut", flush=True)
                else:
                    link.mend()
                    mended_ms = now_ms()
                    print(f"node1's link to PostgreSQL back after {cut_seconds} s", flush=True)

        while any(u.is_alive() for u in uploaders):
            with lock:
                done = len(acknowledged)
            step_cut(done)
            # One fault at a time: the next once the stopped node runs again.
            if faults and not stopped_at and done >= faults[0][0] * total:
                share, name, action = faults.pop(0)
                action()
                if name.startswith("SIGSTOP"):
                    stopped_at = time.time()
                if name.startswith("SIGKILL"):
                    now = cluster.datetime.datetime.now()
                    killed_at = ((now.hour * 60 + now.minute) * 60 + now.second) * 1000 + now.microsecond // 1000
                print(f"{name} after {done} acknowledged uploads", flush=True)
            if stopped_at and time.time() - stopped_at >= stop_seconds:
                nodes[1].process.send_signal(signal.SIGCONT)
                print(f"SIGCONT node2 after {stop_seconds} s", flush=True)
                stopped_at = None
            time.sleep(0.05)
        if stopped_at:
            nodes[1].process.send_signal(signal.SIGCONT)
        waited = time.time()
        while cut_steps and (cut_at or time.time() - waited < 30):
            step_cut(total)
            time.sleep(0.05)
        cluster_test.check(not link or mended_ms, "the link was never cut: the uploads ended first")
        for restart in restarts:
            restart.join()
        for u in uploaders:
            u.join()
            cluster_test.check(u.error is None, f"a client gave up: {u.error}")
        cluster_test.check(len(acknowledged) == total, f"{len(acknowledged)} of {total} uploads acknowledged")
        deadline = time.time() + 120
        while c.incoming_pictures() and time.time() < deadline:
            time.sleep(0.2)
        left = c.incoming_pictures()
        cluster_test.check(not left, f"{len(left)} pictures never filed")
        cluster_test.verify_filing(c, nodes, c.proxy, acknowledged, killed_at, nodes[0] if link else None)
        if link and mended_ms:
            check_cut_node(nodes[0], cut_ms, mended_ms)
        rows = int(c.db.query("select count(*) from LC_PHOTOLIST")[0][0])
        print(f"fault run: {len(acknowledged)} uploads acknowledged, {rows} rows, "
              f"{len(cluster_test.failures)} problems found", flush=True)
    except Exception as error:
        cluster_test.check(False, f"{type(error).__name__}: {error}")
    finally:
        c.close(keep=bool(cluster_test.failures))
        if link:
            link.close()
    return not cluster_test.failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("picserverd")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--stop-seconds", type=float, default=8.0)
    parser.add_argument("--cut-seconds", type=float, default=20.0,
                        help="how long node1's link to PostgreSQL stays silently cut")
    args = parser.parse_args()
    good = 0
    for run in range(args.runs):
        good += fault_run(args.picserverd, 100 + run, args.stop_seconds, args.cut_seconds)
    print(f"fault runs: {good} of {args.runs} without a problem")
    return 0 if good == args.runs else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Resident memory of picserverd while it answers GET /GetImage/all (see run.sh)."""
import argparse
import http.client
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Server:
    def __init__(self, program, home, scans):
        self.home = home
        os.makedirs(home, exist_ok=True)
        with open(os.path.join(home, "picserverd.ini"), "w") as f:
            f.write(f"[Server]\nAllScans={scans}\nMetrics=0\n")
        self.port = free_port()
        self.log = open(os.path.join(home, "out.txt"), "w")
        self.process = subprocess.Popen(
            [program, "--home", home, "--upload-port", str(free_port()), "--browse-port", str(self.port),
             "--scan-interval-ms", "86400000"], stdout=self.log, stderr=subprocess.STDOUT)
        for _ in range(600):
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                if self.process.poll() is not None:
                    raise SystemExit("picserverd ended: " + open(os.path.join(home, "out.txt")).read())
                time.sleep(0.05)
        raise SystemExit("picserverd did not listen")

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(60)
        self.log.close()


def fill(db, rows):
    con = sqlite3.connect(db)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("DELETE FROM LC_PHOTOLIST")

    def gen():
        for i in range(rows):
            yield ("{%08X-0000-4000-8000-%012X}" % (i * 2654435761 % (1 << 32), i), f"{45000 + i // 40}.{i % 40}.jpg",
                   "%040X" % (i * 11400714819323198485 % (1 << 160)), 200000 + i % 5000, "", "A",
                   "2023-05-%02d 10:%02d:%02d.%03d" % (1 + i % 28, i % 60, i % 60, i % 1000),
                   f"S{i % 50:02d}-U{i % 7:02d}\\A-K{i // 40}\\", f"K{i // 40}", f"U{i % 7:02d}", f"S{i % 50:02d}")
    con.executemany("INSERT INTO LC_PHOTOLIST (F_AUTOID, F_FullName, F_Hash, F_Size, F_Name, F_Action, F_Datetime, "
                    "F_BaseDir, F_KeyID, F_UserID, F_ShopID) VALUES (?,?,?,?,?,?,?,?,?,?,?)", gen())
    con.commit()
    con.close()


def read_all(port, out, index):
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        c.request("GET", "/GetImage/all")
        r = c.getresponse()
        size = 0
        while True:
            piece = r.read(1 << 16)
            if not piece:
                break
            size += len(piece)
        out[index] = (r.status, size)
        c.close()
    except Exception as e:  # reported, the burst goes on
        out[index] = (str(e), 0)


def lookup_ms(port):
    start = time.monotonic()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.request("GET", "/GetImage/hash/0000000000000000000000000000000000000000")
    c.getresponse().read()
    c.close()
    return (time.monotonic() - start) * 1000


def bills_ms(port, calls=10):
    """The mean time of a page of /api/bills (the newest 20 bills), over calls calls."""
    total = 0.0
    for _ in range(calls):
        start = time.monotonic()
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        c.request("GET", "/api/bills?limit=20")
        r = c.getresponse()
        r.read()
        c.close()
        if r.status != 200:
            raise SystemExit(f"/api/bills answered {r.status}")
        total += time.monotonic() - start
    return total / calls * 1000


def burst(server, clients):
    pid = server.process.pid
    rest = resident_kib(pid)
    results = [None] * clients
    threads = [threading.Thread(target=read_all, args=(server.port, results, i)) for i in range(clients)]
    peak = rest
    lookups = []
    start = time.monotonic()
    for t in threads:
        t.start()
    next_lookup = time.monotonic() + 0.2
    while any(t.is_alive() for t in threads):
        peak = max(peak, resident_kib(pid))
        if time.monotonic() >= next_lookup:
            lookups.append(lookup_ms(server.port))
            next_lookup = time.monotonic() + 0.2
        time.sleep(0.02)
    for t in threads:
        t.join()
    seconds = time.monotonic() - start
    time.sleep(1.0)
    after = resident_kib(pid)
    return rest, peak, after, results, seconds, lookups


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--rows", nargs="+", type=int, default=[100000, 1000000])
    parser.add_argument("--scans", type=int, default=8)
    parser.add_argument("--clients", nargs="+", type=int, default=[1, 8])
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="picserver-listing-")
    figures = []
    try:
        home = os.path.join(work, "home")
        Server(args.server, home, args.scans).stop()  # makes the schema
        for rows in args.rows:
            begun = time.monotonic()
            fill(os.path.join(home, "RADEVEZEVOLocal.db"), rows)
            print(f"{rows} rows inserted in {time.monotonic() - begun:.1f} s", flush=True)
            server = Server(args.server, home, args.scans)
            try:
                page = bills_ms(server.port)
                print(f"rows {rows} ({rows // 40} bills): a page of /api/bills in {page:.1f} ms", flush=True)
                if any(args.clients):
                    read_all(server.port, [None], 0)  # whatever one listing sets up once
                for clients in [c for c in args.clients if c > 0]:
                    rest, peak, after, results, seconds, lookups = burst(server, clients)
                    statuses = [r[0] for r in results]
                    body = max(r[1] for r in results)
                    worst = max(lookups) if lookups else 0.0
                    print(f"rows {rows}, {clients} at once: statuses {statuses}, body {body / 2**20:.1f} MiB, "
                          f"{seconds:.1f} s; resident at rest {rest / 1024:.1f} MiB, peak {peak / 1024:.1f} MiB "
                          f"(+{(peak - rest) / 1024:.1f}), after {after / 1024:.1f} MiB (+{(after - rest) / 1024:.1f}); "
                          f"lookup meanwhile worst {worst:.0f} ms of {len(lookups)}", flush=True)
                    tag = f"listing-memory-{rows:.0e}-x{clients}".replace("+0", "").replace("+", "")
                    extra = max(peak - rest, 1) / 1024
                    figures.append(f"{tag}: ours {extra:.1f} MiB, reference {body / 2**20:.1f} MiB, "
                                   f"ratio {extra / max(body / 2**20, 0.001):.3f}")
            finally:
                server.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for line in figures:
        print(line)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""bench/run cluster: what running three nodes costs or gains on one machine.

- cluster-filing: 2000 pictures of 200 KB in 50 bills appear in the storage tree at once
  (hard links of a tree written beforehand); pictures/s from then until every one is filed,
  three nodes scanning every 100 ms against one node, on the same catalogue (emptied
  before each round) and tree.
- cluster-upload: upload_bench's own driver (2000 pictures of 200 KB, 64 KiB blocks, 16
  connections) through HAProxy (leastconn) to three nodes against one node directly, MB/s;
  the scanners wait an hour meanwhile, so the upload is measured alone.

Rounds alternate the two sides; medians. On one machine the nodes share its cores and disk,
so the honest reading is the coordination overhead (advisory locks, skipped bills, the
proxy's copy), not a speed-up.
"""
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "cluster"))
import cluster  # noqa: E402

ROUNDS = int(os.environ.get("CLUSTER_BENCH_ROUNDS", "3"))
PICTURES = 2000
MEGABYTES = PICTURES * 200 * 1024 / 1e6


def empty_tree(c):
    for name in os.listdir(c.storage):
        shutil.rmtree(os.path.join(c.storage, name), ignore_errors=True)
    c.db.query("delete from LC_PHOTOLIST")


def start(nodes, interval_ms):
    for n in nodes:
        n.scan_interval_ms = interval_ms
        n.start()
        n.wait_ready()


def stop(nodes):
    for n in nodes:
        n.stop()


def filing_round(c, nodes, staging):
    empty_tree(c)
    start(nodes, 100)
    began = time.time()
    # Hard links: the nodes rename their own names, the staging tree stays.
    subprocess.run(["cp", "-al", os.path.join(staging, "S01-U07"), c.storage], check=True)
    deadline = began + 300
    while c.incoming_pictures() and time.time() < deadline:
        time.sleep(0.02)
    seconds = time.time() - began
    stop(nodes)
    rows = int(c.db.query("select count(*) from LC_PHOTOLIST")[0][0])
    if rows != PICTURES:
        raise RuntimeError(f"{rows} rows after filing {PICTURES} pictures")
    return PICTURES / seconds


def upload_round(c, nodes, bench_bin):
    empty_tree(c)
    start(nodes, 3_600_000)
    proxy = cluster.Proxy(c.root, nodes) if len(nodes) > 1 else None
    port = proxy.upload_port if proxy else nodes[0].upload_port
    out = subprocess.run([os.path.join(bench_bin, "upload_bench"), "drive-upload", str(port)], check=True,
                         capture_output=True, text=True).stdout
    if proxy:
        proxy.stop()
    stop(nodes)
    return MEGABYTES / float(out.split()[-1])


def main():
    bench_bin = sys.argv[1]
    c = cluster.Cluster(os.path.join(bench_bin, "picserverd"), "cluster_bench")
    try:
        nodes = c.add_nodes(3)
        # The first node makes the catalogue's table.
        start(nodes[:1], 3_600_000)
        stop(nodes[:1])
        staging = os.path.join(c.root, "staging")
        subprocess.run([os.path.join(bench_bin, "upload_bench"), "write-tree", staging], check=True)
        filing = {1: [], 3: []}
        upload = {1: [], 3: []}
        for r in range(ROUNDS):
            for count in ((1, 3) if r % 2 == 0 else (3, 1)):
                filing[count].append(filing_round(c, nodes[:count], staging))
                upload[count].append(upload_round(c, nodes[:count], bench_bin))
                print(f"round {r + 1}, {count} node(s): filing {filing[count][-1]:.0f} pictures/s, "
                      f"upload {upload[count][-1]:.0f} MB/s", flush=True)
        three, one = statistics.median(filing[3]), statistics.median(filing[1])
        print(f"cluster-filing: ours {three:.0f} pictures/s, reference {one:.0f} pictures/s, ratio {three / one:.2f}")
        three, one = statistics.median(upload[3]), statistics.median(upload[1])
        print(f"cluster-upload: ours {three:.0f} MB/s, reference {one:.0f} MB/s, ratio {three / one:.2f}")
    finally:
        c.close()


if __name__ == "__main__":
    main()
